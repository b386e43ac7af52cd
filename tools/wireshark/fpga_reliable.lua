-- Wireshark dissector for the reliable mode of fpga-komunikace: a 4-byte
-- header (type, flag, big-endian sequence number) in front of every UDP
-- payload, DATA carrying the payload (docs/protocol.md).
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

local FLAG_NAMES = {
    [0] = "none",
    [1] = "ACK requested",
    [2] = "control (the PC's answer or disconnect)",
}
-- How the info column shows a flag; 0 is left out.
local FLAG_SHORT = { [1] = "ACK?", [2] = "control" }

local HEADER_BYTES = 4
local DEFAULT_PORT = 32222

local f_type = ProtoField.uint8("fpga_reliable.type", "Type", base.HEX, TYPE_NAMES)
local f_type_name = ProtoField.string("fpga_reliable.type_name", "Type name")
local f_flag = ProtoField.uint8("fpga_reliable.flag", "Flag", base.DEC, FLAG_NAMES)
local f_ack_requested = ProtoField.bool("fpga_reliable.flag.ack_requested", "ACK requested")
local f_control = ProtoField.bool("fpga_reliable.flag.control", "Control")
local f_seq = ProtoField.uint16("fpga_reliable.seq", "Sequence number", base.DEC)
local f_len = ProtoField.uint16("fpga_reliable.len", "Payload length", base.DEC)
local f_payload = ProtoField.bytes("fpga_reliable.payload", "Payload")
local f_expected = ProtoField.uint16("fpga_reliable.expected_seq", "Expected sequence number", base.DEC)
proto.fields = { f_type, f_type_name, f_flag, f_ack_requested, f_control, f_seq, f_len, f_payload, f_expected }

local e_resend = ProtoExpert.new("fpga_reliable.resend", "RESEND: the receiver asks again from this number",
    expert.group.SEQUENCE, expert.severity.NOTE)
local e_unexpected = ProtoExpert.new("fpga_reliable.unexpected_seq",
    "DATA is not the next one of its direction", expert.group.SEQUENCE, expert.severity.NOTE)
local e_short = ProtoExpert.new("fpga_reliable.short", "Shorter than the 4-byte header",
    expert.group.MALFORMED, expert.severity.ERROR)
proto.experts = { e_resend, e_unexpected, e_short }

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
local function check_order(pinfo, ptype, seq)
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
    next_seq[dir] = (seq + 1) % 65536
    if expected ~= nil and expected ~= seq then
        frame_expected[pinfo.number] = expected
        return expected
    end
    return nil
end

function proto.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "FPGA-REL"
    local length = tvb:reported_length_remaining()
    local subtree = tree:add(proto, tvb(), "FPGA komunikace reliable link")
    if length < HEADER_BYTES then
        subtree:add_proto_expert_info(e_short)
        pinfo.cols.info = "Short datagram, " .. length .. " bytes"
        return length
    end
    local ptype = tvb(0, 1):uint()
    local flag = tvb(1, 1):uint()
    local seq = tvb(2, 2):uint()
    local payload_len = length - HEADER_BYTES
    local name = TYPE_NAMES[ptype] or string.format("0x%02X", ptype)

    subtree:add(f_type, tvb(0, 1))
    subtree:add(f_type_name, tvb(0, 1), name)
    local flag_item = subtree:add(f_flag, tvb(1, 1))
    flag_item:add(f_ack_requested, tvb(1, 1), flag == 1)
    flag_item:add(f_control, tvb(1, 1), flag == 2)
    subtree:add(f_seq, tvb(2, 2))
    subtree:add(f_len, tvb(0, 0), payload_len):set_generated()
    if payload_len > 0 then
        subtree:add(f_payload, tvb(HEADER_BYTES, payload_len))
    end

    local info = name .. " seq=" .. seq
    if FLAG_SHORT[flag] then
        info = info .. " flag=" .. FLAG_SHORT[flag]
    elseif flag ~= 0 then
        info = info .. " flag=" .. flag
    end
    if ptype == TYPE_DATA then
        info = info .. " len=" .. payload_len
    end
    pinfo.cols.info = info
    subtree:append_text(", " .. info)

    if ptype == TYPE_RESEND then
        subtree:add_proto_expert_info(e_resend, "RESEND: the receiver asks again from " .. seq)
    end
    local expected = check_order(pinfo, ptype, seq)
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
