-- Wireshark and tshark dissector for the frames that the processes of the
-- stack (KEZC, KEZS, KEZM, KEZD) exchange over TCP, and for the TLV elements
-- of the messages they carry.
--
-- A frame: a 4-byte big-endian payload length P, P bytes of payload, and one
-- checksum byte, the one's complement of the payload's byte sum modulo 256.
-- A receiver accepts 5 <= P <= 1,049,856 and refuses every other length.
-- The payload is a run of elements: a 4-byte big-endian tag, a 4-byte
-- big-endian length L, then L value bytes; values of 1, 2, 4 and 8 bytes are
-- unsigned numbers, most significant byte first.
--
-- Load it for one run:   tshark -X lua_script:kez.lua -r CAPTURE
-- or for good: copy it into the personal Lua plugin folder
-- (~/.local/lib/wireshark/plugins/).
--
-- The three default endpoint ports (7000 KEZC-KEZS, 7001 KEZM-KEZS, 7002
-- KEZS-KEZD) are preferences of the protocol (kez.client_port,
-- kez.mgmt_port, kez.device_port); "Decode As" (-d tcp.port==N,kez) takes
-- any other port.

local kez = Proto("kez", "KEZ IPC frames")

local MIN_PAYLOAD = 5
local MAX_PAYLOAD = 1049856 -- 1 MiB + 1,280 bytes
local LEN_FIELD = 4
local ELEMENT_HEAD = 8
-- Tags named in the Info column of one frame; the rest are counted only.
local INFO_TAGS = 16

local f = {
    len = ProtoField.uint32("kez.len", "Length field", base.DEC, nil, nil,
        "Payload bytes of the frame, neither the length field nor the checksum counted"),
    len_ok = ProtoField.bool("kez.len_ok", "Length accepted", base.NONE, nil, nil,
        "The length field lies within 5 to 1,049,856, so a receiver accepts it"),
    payload = ProtoField.bytes("kez.payload", "Payload"),
    checksum = ProtoField.uint8("kez.checksum", "Checksum", base.HEX),
    checksum_computed = ProtoField.uint8("kez.checksum_computed", "Computed checksum", base.HEX,
        nil, nil, "One's complement of the payload's byte sum"),
    checksum_ok = ProtoField.bool("kez.checksum_ok", "Checksum right"),
    elements = ProtoField.uint32("kez.elements", "Elements", base.DEC, nil, nil,
        "Whole elements in the payload"),
    element = ProtoField.none("kez.element", "Element"),
    tag = ProtoField.uint32("kez.tag", "Tag", base.HEX_DEC),
    value_len = ProtoField.uint32("kez.value_len", "Value length", base.DEC),
    uint = ProtoField.uint64("kez.uint", "Number", base.DEC),
    data = ProtoField.bytes("kez.data", "Value"),
    text = ProtoField.string("kez.text", "Printable text", base.ASCII, "The value's bytes, "
        .. "those outside the printable ASCII range shown as '.'"),
    unframed = ProtoField.bytes("kez.unframed", "Bytes after a refused length field"),
}
kez.fields = {}
for _, field in pairs(f) do table.insert(kez.fields, field) end

local ex = {
    checksum_bad = ProtoExpert.new("kez.checksum_bad",
        "Wrong checksum: a receiver refuses the frame",
        expert.group.CHECKSUM, expert.severity.WARN),
    len_refused = ProtoExpert.new("kez.len_refused",
        "Length field outside 5 to 1,049,856: a receiver refuses the frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    element_overrun = ProtoExpert.new("kez.element_overrun",
        "Element runs past the end of the payload",
        expert.group.MALFORMED, expert.severity.ERROR),
    cut_off = ProtoExpert.new("kez.cut_off",
        "Frame cut off by the end of the capture",
        expert.group.MALFORMED, expert.severity.WARN),
    after_refused = ProtoExpert.new("kez.after_refused",
        "Bytes after a length field above 1,049,856: a receiver has cut the connection there",
        expert.group.SEQUENCE, expert.severity.WARN),
}
kez.experts = { ex.checksum_bad, ex.len_refused, ex.element_overrun, ex.cut_off,
    ex.after_refused }

-- What the first pass learns of each direction of each TCP stream: where the
-- last frame that the capture never completes begins, and from which packet
-- on the direction holds no frames any more (after a length field above the
-- largest payload). Keyed by stream and source port.
local tcp_stream = Field.new("tcp.stream")
local tcp_srcport = Field.new("tcp.srcport")
local pending, unframed_from = {}, {}

local function direction_key()
    local stream, port = tcp_stream(), tcp_srcport()
    if not stream or not port then return nil end
    return tostring(stream.value) .. ":" .. tostring(port.value)
end

-- The TCP ports of the pairs, one preference each: its name, title, default
-- (the library's) and description.
local port_prefs = {
    { "client_port", "KEZC to KEZS port", 7000, "TCP port of the client listener" },
    { "mgmt_port", "KEZM to KEZS port", 7001, "TCP port of the management listener" },
    { "device_port", "KEZS to KEZD port", 7002, "TCP port of the device daemon" },
}
for _, p in ipairs(port_prefs) do kez.prefs[p[1]] = Pref.uint(p[2], p[3], p[4]) end

local function checksum_of(tvb, offset, count)
    local sum = 0
    local bytes = tvb:bytes(offset, count)
    for i = 0, count - 1 do sum = sum + bytes:get_index(i) end
    return 0xFF - sum % 256
end

local function printable(range)
    return (range:raw():gsub("[^\32-\126]", "."))
end

-- Adds the elements of the payload (|count| bytes from |offset|) under
-- |tree|; returns the element count, their tags and whether one overran.
local function dissect_elements(tvb, tree, offset, count)
    local stop = offset + count
    local n, tags = 0, {}
    while offset < stop do
        local left = stop - offset
        if left < ELEMENT_HEAD then
            local item = tree:add(f.element, tvb(offset, left))
            item:set_text(string.format("Truncated element head: %d of 8 bytes", left))
            item:add_proto_expert_info(ex.element_overrun, string.format(
                "Element head runs past the end of the payload: %d of its 8 bytes are there", left))
            return n, tags, true
        end
        local tag = tvb(offset, 4):uint()
        local len = tvb(offset + 4, 4):uint()
        local have = math.min(len, left - ELEMENT_HEAD)
        local item = tree:add(f.element, tvb(offset, ELEMENT_HEAD + have))
        item:add(f.tag, tvb(offset, 4))
        item:add(f.value_len, tvb(offset + 4, 4))
        local label = string.format("Element %d: tag 0x%08x, length %d", n + 1, tag, len)
        if len > have then
            item:set_text(label .. string.format(", runs %d bytes past the payload", len - have))
            item:add_proto_expert_info(ex.element_overrun, string.format(
                "Element (tag 0x%08x) has length %d but only %d bytes follow its head",
                tag, len, have))
            if have > 0 then item:add(f.data, tvb(offset + ELEMENT_HEAD, have)) end
            return n, tags, true
        end
        if len == 0 then
            label = label .. ", no value"
        elseif len == 1 or len == 2 or len == 4 or len == 8 then
            local range = tvb(offset + ELEMENT_HEAD, len)
            item:add(f.uint, range)
            label = label .. ", number " .. tostring(range:uint64())
        else
            local range = tvb(offset + ELEMENT_HEAD, len)
            item:add(f.data, range)
            local text = printable(range)
            item:add(f.text, range, text)
            if #text > 32 then text = text:sub(1, 32) .. "..." end
            label = label .. ", \"" .. text .. "\""
        end
        item:set_text(label)
        n = n + 1
        tags[#tags + 1] = tag
        offset = offset + ELEMENT_HEAD + len
    end
    return n, tags, false
end

local function summary(n, tags)
    local named = {}
    for i = 1, math.min(#tags, INFO_TAGS) do named[i] = string.format("0x%08x", tags[i]) end
    local s = n .. (n == 1 and " element" or " elements")
    if #named > 0 then s = s .. ": " .. table.concat(named, " ") end
    if #tags > INFO_TAGS then s = s .. " ..." end
    return s
end

-- One whole frame of payload length |p| at |offset|; returns its Info text.
local function dissect_frame(tvb, tree, offset, p)
    local frame = tree:add(kez, tvb(offset, LEN_FIELD + p + 1))
    local len_item = frame:add(f.len, tvb(offset, LEN_FIELD))
    local len_ok = p >= MIN_PAYLOAD and p <= MAX_PAYLOAD
    frame:add(f.len_ok, len_ok):set_generated()
    local notes = {}
    if not len_ok then
        len_item:add_proto_expert_info(ex.len_refused)
        notes[#notes + 1] = "refused length " .. p
    end
    local n, tags, overrun = 0, {}, false
    if p > 0 then
        local payload = frame:add(f.payload, tvb(offset + LEN_FIELD, p))
        n, tags, overrun = dissect_elements(tvb, payload, offset + LEN_FIELD, p)
        if overrun then notes[#notes + 1] = "element overruns" end
    end
    local sent = tvb(offset + LEN_FIELD + p, 1):uint()
    local computed = checksum_of(tvb, offset + LEN_FIELD, p)
    local sum_item = frame:add(f.checksum, tvb(offset + LEN_FIELD + p, 1))
    frame:add(f.checksum_computed, computed):set_generated()
    frame:add(f.checksum_ok, sent == computed):set_generated()
    if sent ~= computed then
        sum_item:append_text(string.format(" [wrong: the payload's checksum is 0x%02x]", computed))
        sum_item:add_proto_expert_info(ex.checksum_bad, string.format(
            "Wrong checksum 0x%02x: the payload's checksum is 0x%02x", sent, computed))
        notes[#notes + 1] = "wrong checksum"
    end
    frame:add(f.elements, n):set_generated()
    local info = summary(n, tags)
    frame:append_text(string.format(", length %d, %s", p, info))
    if #notes > 0 then info = info .. " [" .. table.concat(notes, ", ") .. "]" end
    return info
end

-- A length field above the largest a receiver takes: the frame's end is not
-- trusted, so the rest of the segment is shown as it is, unframed.
local function dissect_refused_start(tvb, tree, offset, p)
    local frame = tree:add(kez, tvb(offset))
    frame:add(f.len, tvb(offset, LEN_FIELD)):add_proto_expert_info(ex.len_refused)
    frame:add(f.len_ok, false):set_generated()
    if tvb:len() > offset + LEN_FIELD then frame:add(f.unframed, tvb(offset + LEN_FIELD)) end
    frame:append_text(string.format(", length %d refused", p))
    return "refused length " .. p
end

-- The bytes of a direction after a refused length field above the largest
-- payload (in packet |since|): no frame boundary can be trusted there.
local function dissect_unframed(tvb, tree, since)
    local item = tree:add(kez, tvb())
    item:add(f.unframed, tvb())
    item:add_proto_expert_info(ex.after_refused, string.format(
        "Bytes after the length field above 1,049,856 in packet %d: a receiver has cut the "
        .. "connection there, so they are read as no frame", since))
    item:append_text(", unframed")
    return "unframed after a refused length"
end

-- Asks TCP for the rest of a frame that begins |left| bytes before the end
-- of the data, and notes it (first pass) until a later packet completes it.
local function wait_for_rest(pinfo, key, offset, left, needed)
    pinfo.desegment_offset = offset
    pinfo.desegment_len = needed
    if key and not pinfo.visited then pending[key] = { packet = pinfo.number, left = left } end
end

function kez.dissector(tvb, pinfo, tree)
    local total = tvb:len()
    local offset = 0
    local infos = {}
    local key = direction_key()
    local since = key and unframed_from[key]
    if since and pinfo.number > since then
        infos[1] = dissect_unframed(tvb, tree, since)
        offset = total
    end
    while offset < total do
        local left = total - offset
        if left < LEN_FIELD then
            wait_for_rest(pinfo, key, offset, left, DESEGMENT_ONE_MORE_SEGMENT)
            break
        end
        local p = tvb(offset, LEN_FIELD):uint()
        if p > MAX_PAYLOAD then
            infos[#infos + 1] = dissect_refused_start(tvb, tree, offset, p)
            if key and not unframed_from[key] then unframed_from[key] = pinfo.number end
            offset = total
            break
        end
        local whole = LEN_FIELD + p + 1
        if left < whole then
            wait_for_rest(pinfo, key, offset, left, whole - left)
            break
        end
        infos[#infos + 1] = dissect_frame(tvb, tree, offset, p)
        if key and not pinfo.visited then pending[key] = nil end
        offset = offset + whole
    end
    if #infos > 0 then
        local text = table.concat(infos, "; ")
        -- TCP calls again for the frames that follow a reassembled one in
        -- the same packet, with the column fenced after the first ones.
        if tostring(pinfo.cols.protocol) == "KEZ" then
            pinfo.cols.info:append("; " .. text)
        else
            pinfo.cols.protocol = "KEZ"
            pinfo.cols.info = text
        end
    end
    return total
end

local tcp_port = DissectorTable.get("tcp.port")
local ports = {}

local function register_ports()
    for _, port in ipairs(ports) do tcp_port:remove(port, kez) end
    ports = {}
    for _, p in ipairs(port_prefs) do
        local port = kez.prefs[p[1]]
        ports[#ports + 1] = port
        if port > 0 and port < 65536 then tcp_port:add(port, kez) end
    end
end

kez.prefs_changed = register_ports
register_ports()

-- Frames inside TLS: the TLS dissector, given the session keys
-- (-o tls.keylog_file:FILE), hands the decrypted bytes of a port that
-- "Decode As" names to this one: -d tcp.port==N,tls -d tls.port==N,kez.
DissectorTable.get("tls.port"):add_for_decode_as(kez)

function kez.init()
    pending, unframed_from = {}, {}
end

-- A frame that the capture ends inside is known only once the first pass is
-- over: a second pass (tshark -2, or Wireshark showing the packet) marks it in
-- the packet where it begins, which TCP shows as a segment of a PDU that never
-- came whole.
local cut_off = Proto("kez_cut_off", "KEZ frames cut off by the end of the capture")

function cut_off.dissector(tvb, pinfo, tree)
    if not pinfo.visited then return end
    local key = direction_key()
    local p = key and pending[key]
    if not p or p.packet ~= pinfo.number then return end
    local start = tvb:len() - p.left
    local frame = tree:add(kez, tvb(start, p.left))
    local text
    if p.left >= LEN_FIELD then
        local len = tvb(start, LEN_FIELD):uint()
        frame:add(f.len, tvb(start, LEN_FIELD))
        text = string.format("Frame cut off by the end of the capture: its length field gives "
            .. "%d payload bytes, %d in all; this packet holds %d of them, and the capture ends "
            .. "before the rest",
            len, LEN_FIELD + len + 1, p.left)
    else
        text = string.format("Frame cut off by the end of the capture: %d of its 4 length "
            .. "field bytes", p.left)
    end
    frame:add_proto_expert_info(ex.cut_off, text)
    frame:append_text(", cut off by the end of the capture")
    pinfo.cols.protocol = "KEZ"
    pinfo.cols.info = "frame cut off by the end of the capture"
end

register_postdissector(cut_off)
