-- Wireshark dissector for the reliable mode of fpga-komunikace: a 4-byte
-- header (type, flag, big-endian sequence number) in front of every UDP
-- payload, DATA carrying the payload (docs/protocol.md). Also the optional
-- extensions' bytes two ends add once they announce them (the section
-- "Optional: extensions" there): the announcement after a CONNECT's or
-- DISCONNECT's header, the selective list after a RESEND's, the end report
-- after an ACK's or RESEND's, and flag 3 on DATA.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (per user) or
-- to the system's Lua plugin folder (the Debian package does), or load it
-- once with `tshark -X lua_script:fpga_reliable.lua`.
-- The UDP port is the preference "fpga_reliable.port" (default 32222); any
-- other port works through Decode As (`-d udp.port==N,fpga_reliable`).

local proto = Proto("fpga_reliable", "FPGA komunikace reliable link")

local TYPE_NAMES = {
    [0xAA] = "CONNECT",
    [0xBB] = "ACK",
    [0xCC] = "DATA",
    [0xDD] = "DISCONNECT",
    [0xEE] = "RESEND",
}
local TYPE_DATA = 0xCC
local TYPE_CONNECT = 0xAA
local TYPE_RESEND = 0xEE
local TYPE_ACK = 0xBB
local TYPE_DISCONNECT = 0xDD

local FLAG_NAMES = {
    [0] = "none",
    [1] = "ACK requested",
    [2] = "control (the PC's answer or disconnect)",
    [3] = "last DATA of a file, ACK requested (extensions)",
}
-- How the info column shows a flag; 0 is left out.
local FLAG_SHORT = { [1] = "ACK?", [2] = "control" }

local FLAG_ACK = 1
local FLAG_LAST = 3
-- The board's DATA in a connection that uses the extensions carry its tag's
-- mark (8 + tag mod 8) in the flag byte's high four bits; the low four are the flag.
local MARK_UNIT = 16

-- A DATA's flag byte as its flag and its mark (0: none); any other type's as it is.
local function split_flag(ptype, byte)
    if ptype ~= TYPE_DATA then
        return byte, 0
    end
    return byte % MARK_UNIT, math.floor(byte / MARK_UNIT)
end

local HEADER_BYTES = 4
local DEFAULT_PORT = 32222

-- The extensions (board-kit/include/bk_ext.h writes and reads the same bytes).
local EXT_MAGIC = 0x464B
local EXT_VERSION = 1
local EXT_BLOCK_BYTES = 24
local EXT_ROLE_NAMES = {
    [1] = "request",
    [2] = "answer",
    [3] = "accept",
}
local EXT_KIND_NAMES = {
    [1] = "selective list",
    [2] = "end report",
}
local EXT_KIND_SELECTIVE = 1
local EXT_KIND_REPORT = 2
local EXT_SELECTIVE_HEAD = 2
local EXT_SELECTIVE_TIMER = 1
local EXT_REPORT_BYTES = 10
local EXT_REPORT_STATUS_NAMES = {
    [0] = "stored every byte",
    [1] = "some bytes were taken but not stored",
}
-- A list bit i names DATA n + 1 + i; past this many bits the numbers are no
-- longer ahead of n in serial arithmetic, so no receiver can hold them.
local EXT_LIST_AHEAD_BITS = 32767

local f_type = ProtoField.uint8("fpga_reliable.type", "Type", base.HEX, TYPE_NAMES)
local f_type_name = ProtoField.string("fpga_reliable.type_name", "Type name")
local f_flag = ProtoField.uint8("fpga_reliable.flag", "Flag", base.DEC, FLAG_NAMES)
local f_ack_requested = ProtoField.bool("fpga_reliable.flag.ack_requested", "ACK requested")
local f_control = ProtoField.bool("fpga_reliable.flag.control", "Control")
local f_seq = ProtoField.uint16("fpga_reliable.seq", "Sequence number", base.DEC)
local f_len = ProtoField.uint16("fpga_reliable.len", "Payload length", base.DEC)
local f_payload = ProtoField.bytes("fpga_reliable.payload", "Payload")
local f_expected = ProtoField.uint16("fpga_reliable.expected_seq", "Expected sequence number", base.DEC)
local f_last = ProtoField.bool("fpga_reliable.flag.last", "Last DATA of a file")
local f_mark = ProtoField.uint8("fpga_reliable.flag.mark", "The board's connection mark (8 + its tag mod 8)")

local f_ext = ProtoField.none("fpga_reliable.ext", "Announcement")
local f_ext_magic = ProtoField.uint16("fpga_reliable.ext.magic", "Magic", base.HEX)
local f_ext_version = ProtoField.uint8("fpga_reliable.ext.version", "Version", base.DEC)
local f_ext_role = ProtoField.uint8("fpga_reliable.ext.role", "Role", base.DEC, EXT_ROLE_NAMES)
local f_ext_tag = ProtoField.uint32("fpga_reliable.ext.tag", "Tag", base.HEX)
local f_ext_peer_tag = ProtoField.uint32("fpga_reliable.ext.peer_tag", "Peer tag", base.HEX)
local f_ext_answered = ProtoField.uint16("fpga_reliable.ext.answered", "Answered CONNECT seq", base.DEC)
local f_ext_max = ProtoField.uint16("fpga_reliable.ext.max_datagram", "Max datagram", base.DEC)
local f_ext_keep = ProtoField.uint16("fpga_reliable.ext.keep", "Keep past a hole", base.DEC)
local f_ext_reserved = ProtoField.uint16("fpga_reliable.ext.reserved", "Reserved", base.HEX)
local f_ext_rest = ProtoField.bytes("fpga_reliable.ext.rest", "Rest of the block (0, not read)")

local f_kind = ProtoField.uint8("fpga_reliable.kind", "Extension kind", base.DEC, EXT_KIND_NAMES)
local f_sel = ProtoField.none("fpga_reliable.sel", "Selective list")
local f_sel_bits = ProtoField.uint8("fpga_reliable.sel.bits", "Bits", base.HEX)
local f_sel_timer = ProtoField.bool("fpga_reliable.sel.timer", "The receiver's timer asks", 8, nil,
    EXT_SELECTIVE_TIMER)
local f_sel_list = ProtoField.bytes("fpga_reliable.sel.list", "List")
local f_sel_held = ProtoField.uint16("fpga_reliable.sel.held", "Held", base.DEC)
local f_sel_held_count = ProtoField.uint16("fpga_reliable.sel.held_count", "Held past the hole", base.DEC)
local f_sel_held_ranges = ProtoField.string("fpga_reliable.sel.held_ranges", "Held numbers")
local f_report = ProtoField.none("fpga_reliable.report", "End report")
local f_report_status = ProtoField.uint8("fpga_reliable.report.status", "Status", base.DEC,
    EXT_REPORT_STATUS_NAMES)
local f_report_stored = ProtoField.uint64("fpga_reliable.report.stored", "Bytes stored", base.DEC)
local f_batch = ProtoField.none("fpga_reliable.batch", "More datagrams of one segmented send")
local f_batch_size = ProtoField.uint16("fpga_reliable.batch.segment_size", "Segment size", base.DEC)
local f_batch_count = ProtoField.uint16("fpga_reliable.batch.count", "Datagrams in the frame", base.DEC)

proto.fields = { f_type, f_type_name, f_flag, f_ack_requested, f_control, f_last, f_mark, f_seq, f_len, f_payload,
    f_expected, f_ext, f_ext_magic, f_ext_version, f_ext_role, f_ext_tag, f_ext_peer_tag, f_ext_answered,
    f_ext_max, f_ext_keep, f_ext_reserved, f_ext_rest, f_kind, f_sel, f_sel_bits, f_sel_timer, f_sel_list, f_sel_held,
    f_sel_held_count, f_sel_held_ranges, f_report, f_report_status, f_report_stored, f_batch, f_batch_size,
    f_batch_count }

local e_resend = ProtoExpert.new("fpga_reliable.resend", "RESEND: the receiver asks again from this number",
    expert.group.SEQUENCE, expert.severity.NOTE)
local e_unexpected = ProtoExpert.new("fpga_reliable.unexpected_seq",
    "DATA is not the next one of its direction", expert.group.SEQUENCE, expert.severity.NOTE)
local e_short = ProtoExpert.new("fpga_reliable.short", "Shorter than the 4-byte header",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_cut = ProtoExpert.new("fpga_reliable.cut", "The capture holds only part of the datagram",
    expert.group.MALFORMED, expert.severity.WARN)
local e_ext_malformed = ProtoExpert.new("fpga_reliable.ext.malformed", "Malformed extension bytes",
    expert.group.MALFORMED, expert.severity.WARN)
local e_ext_note = ProtoExpert.new("fpga_reliable.ext.note", "Extension bytes not read",
    expert.group.PROTOCOL, expert.severity.NOTE)
local e_report_short = ProtoExpert.new("fpga_reliable.report.short", "The board did not store every byte",
    expert.group.RESPONSE_CODE, expert.severity.WARN)
proto.experts = { e_resend, e_unexpected, e_short, e_cut, e_ext_malformed, e_ext_note, e_report_short }

proto.prefs.port = Pref.uint("UDP port", DEFAULT_PORT, "The port both sides use (the program's 'port' setting)")

-- The next DATA number of each direction, reset by CONNECT as the two sides
-- reset theirs. Wireshark visits frames again in any order once the file is
-- read, so what the first, in-order pass found is kept per frame.
local next_seq = {}
local frame_expected = {}

function proto.init()
    next_seq = {}
    frame_expected = {}
end

local function direction(pinfo)
    return tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

local function reverse_direction(pinfo)
    return tostring(pinfo.dst) .. ":" .. pinfo.dst_port .. ">" .. tostring(pinfo.src) .. ":" .. pinfo.src_port
end

-- The number the frame's direction expected, or nil when this DATA was the
-- next one (or the first seen). Decided on the first pass only.
local function check_order(pinfo, ptype, seq, last_seq)
    if pinfo.visited then
        return frame_expected[pinfo.number]
    end
    if ptype == TYPE_CONNECT then
        -- Numbering starts again at 0 on both sides after every CONNECT.
        next_seq[direction(pinfo)] = 0
        next_seq[reverse_direction(pinfo)] = 0
        return nil
    end
    if ptype ~= TYPE_DATA then
        return nil
    end
    local dir = direction(pinfo)
    local expected = next_seq[dir]
    next_seq[dir] = (last_seq + 1) % 65536
    if expected ~= nil and expected ~= seq then
        frame_expected[pinfo.number] = expected
        return expected
    end
    return nil
end

-- A sender that hands the kernel several datagrams as one segmented send
-- shows them, in a capture taken on its own side, as one frame whose bytes
-- after the first header begin with the next header. No extension starts
-- with a type value, so such bytes are not taken for a faulty one.
local BATCH_REASON = "starts with another header: more datagrams of one segmented send, captured before the cut"

-- The segment size when the frame is such a batch, else nil. A batch's
-- datagrams are all of one size but the last (which may be shorter), each
-- of the first one's type and a flag of 0 to 3; DATA numbered one up from
-- one to the next, any other type all with the same extension kind or all
-- bare. The smallest size that fits is the one.
local function batch_segment(tvb, avail, ptype, seq)
    if avail < 2 * HEADER_BYTES then
        return nil
    end
    -- A Lua string: found and read at C speed (a jumbo DATA is 9000 bytes).
    local raw = tvb:raw(0, avail)
    local byte = string.byte
    local type_char = string.char(ptype)
    local function fits(size)
        local prev = seq
        local o = size
        while o < avail do
            local l = math.min(size, avail - o)
            -- Lua strings count from 1: byte o of the frame is raw's o + 1.
            if l < HEADER_BYTES or byte(raw, o + 1) ~= ptype or split_flag(ptype, byte(raw, o + 2)) > FLAG_LAST then
                return false
            end
            if ptype == TYPE_DATA then
                local q = byte(raw, o + 3) * 256 + byte(raw, o + 4)
                if q ~= (prev + 1) % 65536 then
                    return false
                end
                prev = q
            elseif size > HEADER_BYTES then
                if l == HEADER_BYTES or byte(raw, o + HEADER_BYTES + 1) ~= byte(raw, HEADER_BYTES + 1) then
                    return false
                end
            end
            o = o + size
        end
        return true
    end
    local at = string.find(raw, type_char, HEADER_BYTES + 1, true)
    while at ~= nil and at - 1 <= avail - HEADER_BYTES do
        if fits(at - 1) then
            return at - 1
        end
        at = string.find(raw, type_char, at + 1, true)
    end
    return nil
end

-- How the info column shows a datagram.
local function describe(name, ptype, byte, seq, payload_len)
    local info = name .. " seq=" .. seq
    local flag, mark = split_flag(ptype, byte)
    if FLAG_SHORT[flag] then
        info = info .. " flag=" .. FLAG_SHORT[flag]
    elseif flag ~= 0 then
        info = info .. " flag=" .. flag
    end
    if mark ~= 0 then
        info = info .. " mark=" .. mark
    end
    if ptype == TYPE_DATA then
        info = info .. " len=" .. payload_len
    end
    return info
end

-- Bytes after the header that nothing here read: the payload field, as for
-- any datagram, with why when an extension stopped before them.
local function add_rest(tree, tvb, from, avail, why)
    if avail > from then
        local item = tree:add(f_payload, tvb(from, avail - from))
        if why ~= nil then
            item:append_text(" (" .. why .. ")")
        end
    end
end

-- The announcement after a CONNECT's or DISCONNECT's header. Returns the
-- offset past what it read: the header alone when the bytes carry none,
-- read as a receiver does (magic, version 1 or more, a known role, a tag
-- other than 0).
local function dissect_announcement(tvb, tree, avail)
    local rest = avail - HEADER_BYTES
    -- Bytes that do not start with the magic are not an attempt at one.
    if rest < 2 or tvb(HEADER_BYTES, 2):uint() ~= EXT_MAGIC then
        return HEADER_BYTES
    end
    if rest < EXT_BLOCK_BYTES then
        tree:add_proto_expert_info(e_ext_malformed, "Announcement cut short: " .. rest .. " of "
            .. EXT_BLOCK_BYTES .. " bytes, so the datagram carries none")
        return HEADER_BYTES
    end
    local version = tvb(6, 1):uint()
    local role = tvb(7, 1):uint()
    local tag = tvb(8, 4):uint()
    if version < EXT_VERSION then
        tree:add_proto_expert_info(e_ext_note, "Magic with version 0: the datagram carries no announcement")
        return HEADER_BYTES
    end
    if EXT_ROLE_NAMES[role] == nil then
        tree:add_proto_expert_info(e_ext_malformed, "Announcement with unknown role " .. role
            .. ", so the datagram carries none")
        return HEADER_BYTES
    end
    if tag == 0 then
        tree:add_proto_expert_info(e_ext_malformed, "Announcement with tag 0, so the datagram carries none")
        return HEADER_BYTES
    end
    local block = tree:add(f_ext, tvb(HEADER_BYTES, EXT_BLOCK_BYTES))
    block:append_text(string.format(": %s, tag 0x%08x, peer tag 0x%08x", EXT_ROLE_NAMES[role], tag,
        tvb(12, 4):uint()))
    block:add(f_ext_magic, tvb(4, 2))
    local version_item = block:add(f_ext_version, tvb(6, 1))
    block:add(f_ext_role, tvb(7, 1))
    block:add(f_ext_tag, tvb(8, 4))
    block:add(f_ext_peer_tag, tvb(12, 4))
    block:add(f_ext_answered, tvb(16, 2))
    block:add(f_ext_max, tvb(18, 2))
    block:add(f_ext_keep, tvb(20, 2))
    block:add(f_ext_reserved, tvb(22, 2))
    -- The fields end at byte 24; the block's last four bytes are written 0
    -- as reserved is.
    block:add(f_ext_rest, tvb(24, 4))
    if tvb(22, 2):uint() ~= 0 or tvb(24, 4):uint() ~= 0 then
        block:add_proto_expert_info(e_ext_note, "Reserved bytes are not 0 (ignored on receipt)")
    end
    if version > EXT_VERSION then
        -- A later version only appends fields.
        version_item:append_text(" (read as version " .. EXT_VERSION .. ")")
        version_item:add_proto_expert_info(e_ext_note, "Version " .. version .. " read as version "
            .. EXT_VERSION .. ": the bytes past " .. (HEADER_BYTES + EXT_BLOCK_BYTES) .. " are not read")
    end
    return HEADER_BYTES + EXT_BLOCK_BYTES
end

-- Consecutive list positions as ranges of DATA numbers, split where the
-- numbers wrap: "5-7, 9, 65535, 0-1".
local function held_ranges(seq, held)
    local parts = {}
    local k = 1
    while k <= #held do
        local first = held[k]
        local last = first
        while k < #held and held[k + 1] == last + 1 and (seq + 1 + last) % 65536 ~= 65535 do
            k = k + 1
            last = held[k]
        end
        local a = (seq + 1 + first) % 65536
        local b = (seq + 1 + last) % 65536
        parts[#parts + 1] = (a == b) and tostring(a) or (a .. "-" .. b)
        k = k + 1
    end
    if #parts == 0 then
        return "none"
    end
    return table.concat(parts, ", ")
end

-- The selective list after a RESEND n's header: bit i held means DATA
-- n + 1 + i is held. Returns the offset past what it read.
local function dissect_selective(tvb, tree, avail, seq)
    if avail < HEADER_BYTES + EXT_SELECTIVE_HEAD then
        tree:add_proto_expert_info(e_ext_malformed, "Selective list cut short: no bits byte, so the RESEND is bare")
        return HEADER_BYTES
    end
    local list_bytes = avail - HEADER_BYTES - EXT_SELECTIVE_HEAD
    local sel = tree:add(f_sel, tvb(HEADER_BYTES, avail - HEADER_BYTES))
    sel:add(f_kind, tvb(4, 1))
    local bits = tvb(5, 1):uint()
    local bits_item = sel:add(f_sel_bits, tvb(5, 1))
    bits_item:add(f_sel_timer, tvb(5, 1))
    if bit.band(bits, bit.bnot(EXT_SELECTIVE_TIMER)) ~= 0 then
        bits_item:add_proto_expert_info(e_ext_note, "Bits other than the timer's are set (not read)")
    end
    local held = {}
    local beyond = 0
    if list_bytes > 0 then
        sel:add(f_sel_list, tvb(6, list_bytes))
        local list = tvb(6, list_bytes):bytes()
        for b = 0, list_bytes - 1 do
            local byte = list:get_index(b)
            if byte ~= 0 then
                for k = 0, 7 do
                    if bit.band(byte, bit.rshift(0x80, k)) ~= 0 then
                        local i = b * 8 + k
                        if i < EXT_LIST_AHEAD_BITS then
                            held[#held + 1] = i
                        else
                            beyond = beyond + 1
                        end
                    end
                end
            end
        end
    end
    local anchor = list_bytes > 0 and tvb(6, list_bytes) or tvb(4, 2)
    local ranges = held_ranges(seq, held)
    sel:append_text(": held " .. ranges .. ((bit.band(bits, EXT_SELECTIVE_TIMER) ~= 0)
        and ", timer asks" or ""))
    local ranges_item = sel:add(f_sel_held_ranges, anchor, ranges)
    ranges_item:set_generated()
    sel:add(f_sel_held_count, anchor, #held):set_generated()
    for _, i in ipairs(held) do
        ranges_item:add(f_sel_held, tvb(6 + math.floor(i / 8), 1), (seq + 1 + i) % 65536):set_generated()
    end
    if beyond > 0 then
        sel:add_proto_expert_info(e_ext_malformed, "Bits from " .. EXT_LIST_AHEAD_BITS .. " on name numbers not ahead of "
            .. seq .. " (" .. beyond .. " set): no receiver holds those")
    end
    return avail
end

-- The end report after an ACK's or RESEND's header. Returns the offset past
-- what it read.
local function dissect_report(tvb, tree, avail)
    local rest = avail - HEADER_BYTES
    if rest < EXT_REPORT_BYTES then
        tree:add_proto_expert_info(e_ext_malformed, "End report cut short: " .. rest .. " of "
            .. EXT_REPORT_BYTES .. " bytes, so the datagram carries none")
        return HEADER_BYTES
    end
    local rep = tree:add(f_report, tvb(HEADER_BYTES, EXT_REPORT_BYTES))
    rep:add(f_kind, tvb(4, 1))
    local status = tvb(5, 1):uint()
    local status_item = rep:add(f_report_status, tvb(5, 1))
    rep:add(f_report_stored, tvb(6, 8))
    local stored = tostring(tvb(6, 8):uint64())
    rep:append_text(": " .. (EXT_REPORT_STATUS_NAMES[status] or ("status " .. status)) .. ", " .. stored
        .. " bytes stored")
    if status == 1 then
        status_item:add_proto_expert_info(e_report_short, "The board did not store every byte: it stored "
            .. stored)
    elseif EXT_REPORT_STATUS_NAMES[status] == nil then
        status_item:add_proto_expert_info(e_ext_malformed, "Unknown end report status " .. status)
    end
    return HEADER_BYTES + EXT_REPORT_BYTES
end

-- What follows an ACK's or RESEND's header. Returns the offset past what it
-- read and why the rest was not.
local function dissect_answer_extension(tvb, tree, avail, ptype, seq)
    if avail <= HEADER_BYTES then
        return HEADER_BYTES
    end
    local kind = tvb(4, 1):uint()
    if kind == EXT_KIND_SELECTIVE and ptype == TYPE_RESEND then
        return dissect_selective(tvb, tree, avail, seq)
    end
    if kind == EXT_KIND_REPORT then
        local read_to = dissect_report(tvb, tree, avail)
        return read_to, read_to > HEADER_BYTES and "past the end report, not read" or nil
    end
    if TYPE_NAMES[kind] ~= nil then
        return HEADER_BYTES, BATCH_REASON
    end
    tree:add_proto_expert_info(e_ext_note, "Unknown extension kind " .. kind .. " after "
        .. TYPE_NAMES[ptype] .. " (not read)")
    return HEADER_BYTES
end

function proto.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "FPGA-REL"
    local length = tvb:reported_length_remaining()
    -- What the capture holds; a snapshot length may have cut the datagram.
    local avail = tvb:len()
    local subtree = tree:add(proto, tvb(), "FPGA komunikace reliable link")
    if length < HEADER_BYTES then
        subtree:add_proto_expert_info(e_short)
        pinfo.cols.info = "Short datagram, " .. length .. " bytes"
        return length
    end
    if avail < length then
        subtree:add_proto_expert_info(e_cut, "The capture holds only " .. avail .. " of the datagram's "
            .. length .. " bytes")
        if avail < HEADER_BYTES then
            return avail
        end
    end
    local ptype = tvb(0, 1):uint()
    local flag_byte = tvb(1, 1):uint()
    local flag, mark = split_flag(ptype, flag_byte)
    local seq = tvb(2, 2):uint()
    local payload_len = length - HEADER_BYTES
    local name = TYPE_NAMES[ptype] or string.format("0x%02X", ptype)

    subtree:add(f_type, tvb(0, 1))
    subtree:add(f_type_name, tvb(0, 1), name)
    local flag_item = subtree:add(f_flag, tvb(1, 1))
    local is_data = ptype == TYPE_DATA
    flag_item:add(f_ack_requested, tvb(1, 1), flag == FLAG_ACK or (is_data and flag == FLAG_LAST))
    flag_item:add(f_control, tvb(1, 1), flag == 2)
    if is_data then
        flag_item:add(f_last, tvb(1, 1), flag == FLAG_LAST)
        if mark ~= 0 then
            flag_item:add(f_mark, tvb(1, 1), mark)
        end
    end
    subtree:add(f_seq, tvb(2, 2))
    subtree:add(f_len, tvb(0, 0), payload_len):set_generated()

    -- The first datagram's bytes end where a batch's next one starts: its
    -- extension is read from its own bytes only.
    local segment = nil
    if TYPE_NAMES[ptype] ~= nil then
        segment = batch_segment(tvb, avail, ptype, seq)
    end
    local first_end = segment or avail
    local read_to = HEADER_BYTES
    local why = nil
    if ptype == TYPE_CONNECT or ptype == TYPE_DISCONNECT then
        read_to = dissect_announcement(tvb, subtree, first_end)
        if read_to > HEADER_BYTES then
            why = "past the announcement, not read"
        elseif first_end > HEADER_BYTES and TYPE_NAMES[tvb(HEADER_BYTES, 1):uint()] ~= nil then
            why = BATCH_REASON
        end
    elseif ptype == TYPE_ACK or ptype == TYPE_RESEND then
        read_to, why = dissect_answer_extension(tvb, subtree, first_end, ptype, seq)
    end
    add_rest(subtree, tvb, read_to, first_end, why)

    local last_seq = seq
    if segment ~= nil then
        -- Listed, not decoded field by field: each field stays the first
        -- datagram's, as the frame's header is.
        local batch = subtree:add(f_batch, tvb(segment, avail - segment))
        local count = 1
        for o = segment, avail - 1, segment do
            local l = math.min(segment, avail - o)
            last_seq = tvb(o + 2, 2):uint()
            batch:add(tvb(o, l), describe(name, ptype, tvb(o + 1, 1):uint(), last_seq, l - HEADER_BYTES))
            count = count + 1
        end
        batch:add(f_batch_size, tvb(segment, 0), segment):set_generated()
        batch:add(f_batch_count, tvb(segment, 0), count):set_generated()
        batch:append_text(": " .. (count - 1) .. ", captured on the sender's side before the cut")
    end

    local info = describe(name, ptype, flag_byte, seq, payload_len)
    pinfo.cols.info = info
    subtree:append_text(", " .. info)

    if ptype == TYPE_RESEND then
        subtree:add_proto_expert_info(e_resend, "RESEND: the receiver asks again from " .. seq)
    end
    local expected = check_order(pinfo, ptype, seq, last_seq)
    if expected ~= nil then
        subtree:add(f_expected, tvb(2, 2), expected):set_generated()
        subtree:add_proto_expert_info(e_unexpected,
            "DATA " .. seq .. " is not the next one of its direction (expected " .. expected .. ")")
    end
    return length
end

local udp_port = DissectorTable.get("udp.port")
local registered_port = nil

local function register_port()
    if registered_port ~= nil then
        udp_port:remove(registered_port, proto)
        registered_port = nil
    end
    if proto.prefs.port ~= 0 then
        udp_port:add(proto.prefs.port, proto)
        registered_port = proto.prefs.port
    end
end

function proto.prefs_changed()
    if registered_port ~= proto.prefs.port then
        register_port()
    end
end

register_port()
udp_port:add_for_decode_as(proto)
