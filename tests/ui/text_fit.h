// Checks that a laid-out window shows each of its texts whole: labels, buttons,
// group titles, tab titles and tree items are at least as large as their text
// in the font they are drawn with.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QStringList>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "ui/elided_label.h"

namespace uitest {

// Describes every text of `top` that is cut; empty when all fit. Only the
// widgets visible on the pages shown now are looked at.
inline QStringList CutTexts(QWidget* top) {
    QStringList cut;
    auto visible = [top](QWidget* w) { return w->isVisibleTo(top); };
    auto name = [](QObject* o, const QString& text) { return o->objectName() + QStringLiteral(" \"") + text + '"'; };
    for (QLabel* label : top->findChildren<QLabel*>()) {
        if (!visible(label) || label->text().isEmpty()) continue;
        if (auto* elided = dynamic_cast<ElidedLabel*>(label)) {
            if (elided->IsElided()) cut << name(label, label->text());
            continue;
        }
        const QFontMetrics fm = label->fontMetrics();
        const QRect area = label->contentsRect();
        if (label->wordWrap()) {
            if (area.height() < label->heightForWidth(label->width()) - 2 * label->frameWidth())
                cut << name(label, label->text());
            continue;
        }
        const QStringList lines = label->text().split(QLatin1Char('\n'));
        int width = 0;
        for (const QString& line : lines) width = std::max(width, fm.horizontalAdvance(line));
        if (area.width() < width || area.height() < fm.height() * lines.size()) cut << name(label, label->text());
    }
    for (QAbstractButton* button : top->findChildren<QAbstractButton*>()) {
        if (!visible(button) || button->text().isEmpty() || qobject_cast<QTabBar*>(button->parentWidget())) continue;
        const QSize needed = button->minimumSizeHint();
        if (button->width() < needed.width() || button->height() < needed.height()) cut << name(button, button->text());
    }
    for (QGroupBox* group : top->findChildren<QGroupBox*>()) {
        if (!visible(group)) continue;
        if (group->width() < group->fontMetrics().horizontalAdvance(group->title()) + 16)
            cut << name(group, group->title());
    }
    for (QTabBar* bar : top->findChildren<QTabBar*>()) {
        if (!visible(bar)) continue;
        for (int i = 0; i < bar->count(); ++i) {
            if (bar->tabRect(i).width() < bar->fontMetrics().horizontalAdvance(bar->tabText(i)) ||
                bar->tabRect(i).right() > bar->width())
                cut << name(bar, bar->tabText(i));
        }
    }
    for (QTreeWidget* tree : top->findChildren<QTreeWidget*>()) {
        if (!visible(tree)) continue;
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            const QRect rect = tree->visualItemRect(*it);
            if (rect.isEmpty()) continue;  // a collapsed branch
            const int text_right = rect.left() + tree->fontMetrics().horizontalAdvance((*it)->text(0));
            if (text_right > tree->viewport()->width()) cut << name(tree, (*it)->text(0));
        }
    }
    // Texts side by side in one layout must not cover each other.
    QList<QWidget*> texts;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (visible(w) &&
            (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) || qobject_cast<QGroupBox*>(w)))
            texts << w;
    }
    for (int i = 0; i < texts.size(); ++i) {
        for (int j = i + 1; j < texts.size(); ++j) {
            QWidget* a = texts[i];
            QWidget* b = texts[j];
            if (a->parentWidget() == b->parentWidget() && a->geometry().intersects(b->geometry()))
                cut << a->objectName() + QStringLiteral(" overlaps ") + b->objectName();
        }
    }
    return cut;
}

// Every page of every tab widget of `top`, each shown in turn: texts that are cut on any of them.
inline QStringList CutTextsOnAllPages(QWidget* top) {
    QStringList cut;
    const auto tab_widgets = top->findChildren<QTabWidget*>();
    if (tab_widgets.isEmpty()) return CutTexts(top);
    for (QTabWidget* tabs : tab_widgets) {
        const int shown = tabs->currentIndex();
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QApplication::processEvents();
            for (const QString& c : CutTexts(top))
                if (!cut.contains(c)) cut << c;
        }
        tabs->setCurrentIndex(shown);
    }
    return cut;
}

}  // namespace uitest

// Fails the running test with every cut text named.
#define VERIFY_NO_CUT_TEXTS(cut_list)                                                      \
    do {                                                                                   \
        const QStringList cut_texts_ = (cut_list);                                         \
        QVERIFY2(cut_texts_.isEmpty(), qPrintable(cut_texts_.join(QStringLiteral("; ")))); \
    } while (0)
