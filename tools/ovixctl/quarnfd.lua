-- quarnfd.lua: Wireshark's view of the quarnfd driver's notification messages, as ovixctl
-- saves them (pcapng interface "quarnfd messages", link type USER0 = 147) and as its extcap
-- interface quarnfd-messages captures them live.
--
-- Each packet is one whole message, little-endian and packed: a 32-byte header (length,
-- class, sequence, milliseconds since notifications started, 16 reserved bytes) and the body
-- of its class: statistics, link change, capture, alert. Alerts are expert information, a
-- body that is not its class's layout is a malformed packet.
--
-- Install: copy into Wireshark's personal Lua plugins folder (Help > About > Folders), or
-- tshark -X lua_script:quarnfd.lua.

local quarnfd = Proto("quarnfd", "quarnfd driver message")

local classes = { [1] = "statistics", [2] = "link", [3] = "capture", [4] = "alert" }
local link_states = { [0] = "down", [1] = "up" }
local alert_reasons = { [1] = "blocked", [2] = "countermeasures" }

local HEADER = 32
local STATISTICS_ENTRY = 32
local LINK_CHANGE = 24
local CAPTURE = 20
local ALERT = 28

local f = {
    length = ProtoField.uint32("quarnfd.length", "Message length", base.DEC),
    class = ProtoField.uint32("quarnfd.class", "Class", base.DEC, classes),
    sequence = ProtoField.uint32("quarnfd.sequence", "Sequence", base.DEC),
    milliseconds = ProtoField.uint32("quarnfd.milliseconds", "Milliseconds since start", base.DEC),
    reserved = ProtoField.bytes("quarnfd.reserved", "Reserved"),
    interface = ProtoField.guid("quarnfd.interface", "Interface"),
    received = ProtoField.uint64("quarnfd.statistics.received", "Frames received", base.DEC),
    sent = ProtoField.uint64("quarnfd.statistics.sent", "Frames sent", base.DEC),
    state = ProtoField.uint32("quarnfd.link.state", "Link state", base.DEC, link_states),
    speed = ProtoField.uint32("quarnfd.link.speed", "Link speed (100 bit/s)", base.DEC),
    frame_length = ProtoField.uint32("quarnfd.capture.frame_length", "Frame length", base.DEC),
    reason = ProtoField.uint32("quarnfd.alert.reason", "Reason", base.DEC, alert_reasons),
    dropped = ProtoField.uint64("quarnfd.alert.dropped", "Frames dropped", base.DEC),
    body = ProtoField.bytes("quarnfd.body", "Body"),
}
quarnfd.fields = { f.length, f.class, f.sequence, f.milliseconds, f.reserved, f.interface,
                   f.received, f.sent, f.state, f.speed, f.frame_length, f.reason, f.dropped,
                   f.body }

local e = {
    alert = ProtoExpert.new("quarnfd.alert.expert", "Driver alert", expert.group.SECURITY,
                            expert.severity.NOTE),
    link = ProtoExpert.new("quarnfd.link.expert", "Link change", expert.group.SEQUENCE,
                           expert.severity.CHAT),
    malformed = ProtoExpert.new("quarnfd.malformed", "Not this class's layout",
                                expert.group.MALFORMED, expert.severity.ERROR),
    unknown = ProtoExpert.new("quarnfd.unknown_class", "A class quarnfd does not define",
                              expert.group.UNDECODED, expert.severity.WARN),
}
quarnfd.experts = { e.alert, e.link, e.malformed, e.unknown }

local comment_field = Field.new("frame.comment")
local ethernet = Dissector.get("eth_withoutfcs")

-- The interface names ovixctl put in the packet's comment ("interface Wi-Fi"), or "".
local function interface_names()
    local comment = comment_field()
    if not comment then return "" end
    local names = tostring(comment.value):match("^interface (.*)$")
    return names and (names .. " ") or ""
end

local function malformed(tree, range, text)
    tree:add_proto_expert_info(e.malformed, text)
    if range then tree:add(f.body, range) end
    return text
end

local function statistics(body, tree)
    if body:len() % STATISTICS_ENTRY ~= 0 then
        return malformed(tree, body(), "statistics: " .. body:len() ..
                         " bytes, not a whole number of 32-byte entries")
    end
    local count = body:len() / STATISTICS_ENTRY
    for i = 0, count - 1 do
        local entry = body(i * STATISTICS_ENTRY, STATISTICS_ENTRY)
        local subtree = tree:add(quarnfd, entry, "Interface " .. (i + 1) .. ": rx " ..
                                 entry(16, 8):le_uint64() .. " tx " .. entry(24, 8):le_uint64())
        subtree:add_le(f.interface, entry(0, 16))
        subtree:add_le(f.received, entry(16, 8))
        subtree:add_le(f.sent, entry(24, 8))
    end
    return "statistics of " .. count .. " interface" .. (count == 1 and "" or "s")
end

local function link_change(body, tree)
    if body:len() ~= LINK_CHANGE then
        return malformed(tree, body(), "link change: " .. body:len() .. " bytes, not 24")
    end
    tree:add_le(f.interface, body(0, 16))
    tree:add_le(f.state, body(16, 4))
    tree:add_le(f.speed, body(20, 4))
    local state = link_states[body(16, 4):le_uint()] or ("state " .. body(16, 4):le_uint())
    local text = "link " .. state
    if state == "up" then
        text = text .. ", " .. (body(20, 4):le_uint() / 10000) .. " Mbit/s"
    end
    tree:add_proto_expert_info(e.link, interface_names() .. text)
    return text
end

local function capture(body, tree, pinfo, root)
    if body:len() < CAPTURE or body(16, 4):le_uint() ~= body:len() - CAPTURE then
        return malformed(tree, body(), "capture: the frame length does not match the body")
    end
    tree:add_le(f.interface, body(0, 16))
    tree:add_le(f.frame_length, body(16, 4))
    if body:len() > CAPTURE then
        ethernet:call(body(CAPTURE):tvb(), pinfo, root)
    end
    return "captured frame of " .. body(16, 4):le_uint() .. " bytes"
end

local function alert(body, tree)
    if body:len() ~= ALERT then
        return malformed(tree, body(), "alert: " .. body:len() .. " bytes, not 28")
    end
    tree:add_le(f.interface, body(0, 16))
    tree:add_le(f.reason, body(16, 4))
    tree:add_le(f.dropped, body(20, 8))
    local reason = alert_reasons[body(16, 4):le_uint()] or ("reason " .. body(16, 4):le_uint())
    local text = "alert: " .. reason .. ", " .. body(20, 8):le_uint64() .. " frames dropped"
    tree:add_proto_expert_info(e.alert, interface_names() .. text)
    return text
end

local bodies = { [1] = statistics, [2] = link_change, [3] = capture, [4] = alert }

function quarnfd.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "quarnfd"
    local tree = root:add(quarnfd, tvb())
    if tvb:len() < HEADER then
        pinfo.cols.info = malformed(tree, tvb(), "shorter than the 32-byte header")
        return tvb:len()
    end
    local length = tvb(0, 4):le_uint()
    local class = tvb(4, 4):le_uint()
    tree:add_le(f.length, tvb(0, 4))
    tree:add_le(f.class, tvb(4, 4))
    tree:add_le(f.sequence, tvb(8, 4))
    tree:add_le(f.milliseconds, tvb(12, 4))
    tree:add(f.reserved, tvb(16, 16))
    local info
    if length ~= tvb:len() then
        info = malformed(tree, nil, "the header says " .. length .. " bytes, the message has " ..
                         tvb:len())
    elseif bodies[class] and length == HEADER then
        -- No body: no interface to list, which only statistics may have.
        info = class == 1 and "statistics of 0 interfaces" or
               malformed(tree, nil, classes[class] .. ": no body")
    elseif bodies[class] then
        info = bodies[class](tvb(HEADER):tvb(), tree, pinfo, root)
    else
        tree:add_proto_expert_info(e.unknown, "class " .. class)
        if tvb:len() > HEADER then tree:add(f.body, tvb(HEADER)) end
        info = "class " .. class .. ", " .. (tvb:len() - HEADER) .. " bytes"
    end
    tree:append_text(": " .. (classes[class] or ("class " .. class)) .. ", #" ..
                     tvb(8, 4):le_uint())
    -- A captured frame's own protocols fill the columns; the rest say what the driver said.
    if class ~= 3 or info:find("^capture:") then
        pinfo.cols.info = interface_names() .. info
    end
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, quarnfd)
