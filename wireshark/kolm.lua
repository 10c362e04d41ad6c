-- kolm.lua: the Kolm device protocol for Wireshark and tshark (4.0 and later).
--
-- Message frames MID(1) L(4) payload(L) checksum(1), every integer little-endian, on TCP port
-- 18767; the payload is data item frames DID(2) N(2) payload(N). A DID means a command on the
-- way to the device and a reply on the way back, so the direction (from the device: source port
-- 18767, or the port chosen in "Decode As") picks the table that names the item's class.
-- Requests and replies are paired in order on each connection (kolm.response_in,
-- kolm.request_in, kolm.response_time); on another port a connection is taken for the protocol
-- when a segment begins with a whole frame whose length and checksum hold.
--
-- From the source tree:  tshark -X lua_script:wireshark/kolm.lua -r conversation.pcap
-- Installed by the package into Wireshark's global Lua plugin folder, it loads by itself.

-- BEGIN device vocabulary (tests/LuaVocabulary.cpp prints it from protocol/)
local KDevicePort = 18767
local KMaxMessagePayload = 1048576
local DIDReadReg = 0x0101
local DIDWriteReg = 0x0105
local DIDADCStreamStart = 0x1101
local DIDADCStreamStop = 0x1102
local DIDADCStreamData = 0x1103
local DIDDeviceError = 0x0E01
local KMIDMeanings = {
    [0x43] = "config",
    [0x51] = "query",
    [0x4D] = "command",
    [0x52] = "reply",
    [0x45] = "error",
    [0x53] = "sample block",
}
-- ADC stream start flags.
local ADCStartStream = 0x01
local ADCStartScan = 0x04
local ADCStart16Bit = 0x10
-- Register data width in bytes by offset 0x00 ... 0xFF; 0: no register there.
local KRegWidths = ""
    .. "1111111111111111111111114000400040004000400040004000400040004000"
    .. "4000400040004000400040004000400040004000400040004000400040004000"
    .. "4000400040004000400040004000400040004000400040004000400040004000"
    .. "4000400040004000400040004000400000000000000000000000000000000000"
-- Register names of the device's map (client/maps/kolm-device.yaml).
local KRegNames = {
    [0x48] = "porta.direction",
    [0x4C] = "porta.levels",
    [0xC0] = "adc.rate",
    [0xC4] = "adc.range",
    [0xC8] = "adc.scan",
    [0xCC] = "adc.control",
}
-- The class that decodes an item, by DID: items to the device (commands) and from
-- it (replies). A DID in neither table is a TRawDataItem.
local KToDeviceClasses = {
    [0x0101] = "TReadRegDataItem",
    [0x0105] = "TWriteRegDataItem",
    [0x1101] = "TADCStreamStartDataItem",
    [0x1102] = "TADCStreamStopDataItem",
}
local KFromDeviceClasses = {
    [0x0101] = "TReadRegReplyDataItem",
    [0x0105] = "TWriteRegReplyDataItem",
    [0x1101] = "TADCStreamStartDataItem",
    [0x1102] = "TADCStreamStopDataItem",
}
-- What a tool registering only the register access items knows (Pokebench).
local KRegAccessToDevice = {
    [0x0101] = "TReadRegDataItem",
    [0x0105] = "TWriteRegDataItem",
}
local KRegAccessFromDevice = {
    [0x0101] = "TReadRegReplyDataItem",
    [0x0105] = "TWriteRegReplyDataItem",
}
-- END device vocabulary

local kolm = Proto("kolm", "Kolm device protocol")

local F = {
    mid = ProtoField.string("kolm.mid", "MID"),
    length = ProtoField.uint32("kolm.length", "Payload length", base.DEC),
    checksum = ProtoField.uint8("kolm.checksum", "Checksum", base.HEX),
    checksum_status = ProtoField.string("kolm.checksum.status", "Checksum status"),
    item = ProtoField.none("kolm.item", "Data item"),
    item_did = ProtoField.uint16("kolm.item.did", "DID", base.HEX),
    item_length = ProtoField.uint16("kolm.item.length", "Payload length", base.DEC),
    item_name = ProtoField.string("kolm.item.name", "Class"),
    item_payload = ProtoField.bytes("kolm.item.payload", "Payload"),
    reg_offset = ProtoField.uint8("kolm.reg.offset", "Register offset", base.HEX),
    reg_data = ProtoField.uint32("kolm.reg.data", "Register data", base.HEX),
    reg_name = ProtoField.string("kolm.register_name", "Register name"),
    stream_flags = ProtoField.uint32("kolm.stream.flags", "Start flags", base.HEX),
    stream_send = ProtoField.bool("kolm.stream.flags.send", "Send sample blocks", 32, nil,
                                  ADCStartStream),
    stream_scan = ProtoField.bool("kolm.stream.flags.scan", "Scan the channel range", 32, nil,
                                  ADCStartScan),
    stream_16bit = ProtoField.bool("kolm.stream.flags.16bit", "16-bit samples", 32, nil,
                                   ADCStart16Bit),
    samples_count = ProtoField.uint32("kolm.samples.count", "Samples", base.DEC),
    error_text = ProtoField.string("kolm.error.text", "Error text"),
    stray = ProtoField.bytes("kolm.stray", "Bytes after the last item"),
    -- Wireshark's own checksum status: 0 bad, 1 good (the text above says the same in words).
    checksum_status_code = ProtoField.uint8("kolm.checksum.status_code", "Checksum Status",
                                            base.DEC, { [0] = "Bad", [1] = "Good",
                                                        [2] = "Unverified" }),
    -- Requests and the replies that answer them, paired in order on each TCP connection.
    response_in = ProtoField.framenum("kolm.response_in", "Response in", base.NONE,
                                      frametype.RESPONSE),
    request_in = ProtoField.framenum("kolm.request_in", "Request in", base.NONE,
                                     frametype.REQUEST),
    response_time = ProtoField.relative_time("kolm.response_time", "Response time"),
    items_hidden = ProtoField.uint32("kolm.items.hidden", "Items not shown", base.DEC),
}
kolm.fields = F

local E = {
    bad_checksum = ProtoExpert.new("kolm.checksum.bad", "Bad checksum",
                                   expert.group.CHECKSUM, expert.severity.WARN),
    overlong = ProtoExpert.new("kolm.length.overlong",
                               "Message longer than the device accepts",
                               expert.group.MALFORMED, expert.severity.ERROR),
    cut_item = ProtoExpert.new("kolm.item.cut", "Data item cut off by the end of the message",
                               expert.group.MALFORMED, expert.severity.ERROR),
    bad_payload = ProtoExpert.new("kolm.item.bad_payload",
                                  "Item payload the tools refuse to decode",
                                  expert.group.MALFORMED, expert.severity.ERROR),
    odd_payload = ProtoExpert.new("kolm.item.odd_payload",
                                  "Item payload the device does not expect",
                                  expert.group.PROTOCOL, expert.severity.WARN),
    empty_start = ProtoExpert.new("kolm.stream.empty", "Empty start payload, taken as 0",
                                  expert.group.PROTOCOL, expert.severity.NOTE),
    device_error = ProtoExpert.new("kolm.error", "Device error line",
                                   expert.group.RESPONSE_CODE, expert.severity.NOTE),
    items_hidden = ProtoExpert.new("kolm.items.hidden", "Items left out of the tree",
                                   expert.group.SEQUENCE, expert.severity.NOTE),
}
kolm.experts = E

kolm.prefs.reg_access_only = Pref.bool(
    "Register access items only", false,
    "Name the ADC stream items TRawDataItem, as a tool that registers only the register " ..
    "access items (Pokebench) decodes them")

local KMessageHeaderSize = 5 -- MID and L
local KMessageOverhead = 6   -- MID, L and the checksum
local KItemHeaderSize = 4    -- DID and N
-- Raw payloads up to this size are shown in full in the Info column.
local KShortPayload = 8
-- A message may hold some 200,000 items; a tree of them all would take Wireshark's memory and
-- time (and its limit on tree items), so a frame shows this many and says how many it left out.
local KMaxItemsShown = 1000
-- Items named in the Info column, at most.
local KMaxInfoParts = 50

local function RegWidth(Off)
    local W = tonumber(KRegWidths:sub(Off + 1, Off + 1))
    if W == 0 then
        return nil
    end
    return W
end

local function MIDText(MID)
    if MID >= 0x21 and MID <= 0x7E then
        return string.char(MID)
    end
    return string.format("0x%02X", MID)
end

local function HexOf(Range)
    return tostring(Range:bytes()):upper()
end

-- The 8-bit sum of the first Count bytes of Tvb.
local function Sum8(Tvb, Count)
    local Bytes = Tvb:raw(0, Count)
    local Sum = 0
    local Chunk = 4096
    for First = 1, #Bytes, Chunk do
        local Values = { Bytes:byte(First, math.min(First + Chunk - 1, #Bytes)) }
        for i = 1, #Values do
            Sum = Sum + Values[i]
        end
        Sum = Sum % 256
    end
    return Sum
end

local function ClassOf(DID, bFromDevice)
    local Table
    if kolm.prefs.reg_access_only then
        Table = bFromDevice and KRegAccessFromDevice or KRegAccessToDevice
    else
        Table = bFromDevice and KFromDeviceClasses or KToDeviceClasses
    end
    return Table[DID] or "TRawDataItem"
end

-- The sentence the tools raise for a payload too short for the class.
local function SetPayloadError(ClassName, Size)
    return string.format("Attempted to set %s payload with %s string.", ClassName,
                         Size == 0 and "empty" or "too-small")
end

-- The register offset at Pos, with its name in the device's map beside it.
local function AddOffset(Tvb, Pos, Tree)
    local Off = Tvb(Pos, 1):uint()
    local Item = Tree:add(F.reg_offset, Tvb(Pos, 1))
    local Name = KRegNames[Off]
    if Name then
        Item:append_text(" (" .. Name .. ")")
        Tree:add(F.reg_name, Tvb(Pos, 1), Name):set_generated()
    end
    return Off
end

-- Each dissects the payload of one item (Size bytes at Pos of Tvb) into Tree and gives the
-- item's short form for the Info column.
local function ReadCommand(Tvb, Pos, Size, Tree, ClassName)
    if Size == 0 then
        Tree:add_proto_expert_info(E.bad_payload, SetPayloadError(ClassName, 0))
        return "Read ?"
    end
    local Off = AddOffset(Tvb, Pos, Tree)
    if not RegWidth(Off) then
        Tree:add_proto_expert_info(E.odd_payload,
                                   string.format("No register at offset %02X.", Off))
    end
    if Size ~= 1 then
        Tree:add_proto_expert_info(E.odd_payload,
                                   string.format("A read needs a 1-byte payload, not %d.", Size))
    end
    return string.format("Read %02X", Off)
end

-- Offset then 1 data byte (8-bit register) or 4 (32-bit): read replies, writes, write replies.
local function RegisterValue(Tvb, Pos, Size, Tree, ClassName, Verb)
    if Size < 2 then
        Tree:add_proto_expert_info(E.bad_payload, SetPayloadError(ClassName, Size))
        return Verb .. " ?"
    end
    local Off = AddOffset(Tvb, Pos, Tree)
    local MapWidth = RegWidth(Off)
    -- The register map gives the width; where the payload cannot hold it, the tools' rule
    -- (5 bytes or more: 32-bit) says what they would show.
    local Width = MapWidth
    if not Width or Size < 1 + Width then
        Width = Size >= 5 and 4 or 1
    end
    local Range = Tvb(Pos + 1, Width)
    local Value = Range:le_uint()
    local Digits = 2 * Width
    Tree:add_le(F.reg_data, Range):set_text(
        string.format("Register data: %0" .. Digits .. "X (%d-bit)", Value, 8 * Width))
    if not MapWidth then
        Tree:add_proto_expert_info(E.odd_payload,
                                   string.format("No register at offset %02X.", Off))
    elseif Size ~= 1 + MapWidth then
        Tree:add_proto_expert_info(E.odd_payload, string.format(
            "Register %02X is %d-bit: a %d-byte payload, not %d.", Off, 8 * MapWidth,
            1 + MapWidth, Size))
    end
    return string.format("%s %02X=%0" .. Digits .. "X", Verb, Off, Value)
end

local function StreamStart(Tvb, Pos, Size, Tree, ClassName, bFromDevice)
    if Size == 0 and not bFromDevice then
        Tree:add_proto_expert_info(E.empty_start)
        return "Start"
    end
    if Size < 4 then
        Tree:add_proto_expert_info(E.bad_payload, SetPayloadError(ClassName, Size))
        return "Start ?"
    end
    local Range = Tvb(Pos, 4)
    local Flags = Tree:add_le(F.stream_flags, Range)
    Flags:add_le(F.stream_send, Range)
    Flags:add_le(F.stream_scan, Range)
    Flags:add_le(F.stream_16bit, Range)
    return string.format("Start %08X", Range:le_uint())
end

local function RawItem(Tvb, Pos, Size, Tree, DID)
    if DID == DIDDeviceError then
        local Text = Size > 0 and Tvb(Pos, Size):string() or ""
        if Size > 0 then
            Tree:add(F.error_text, Tvb(Pos, Size))
        end
        Tree:add_proto_expert_info(E.device_error, Text)
        return string.format("Error \"%s\"", Text)
    end
    if Size > 0 then
        Tree:add(F.item_payload, Tvb(Pos, Size))
    end
    if DID == DIDADCStreamData then
        Tree:add(F.samples_count, math.floor(Size / 2)):set_generated()
        if Size % 2 ~= 0 then
            Tree:add_proto_expert_info(E.odd_payload, "Samples are 2 bytes each.")
        end
        return string.format("Samples %d", math.floor(Size / 2))
    end
    if Size == 0 then
        return string.format("%04X", DID)
    end
    if Size <= KShortPayload then
        return string.format("%04X=%s", DID, HexOf(Tvb(Pos, Size)))
    end
    return string.format("%04X [%d B]", DID, Size)
end

local function DissectItemPayload(Tvb, Pos, Size, Tree, DID, ClassName, bFromDevice)
    if ClassName == "TReadRegDataItem" then
        return ReadCommand(Tvb, Pos, Size, Tree, ClassName)
    elseif ClassName == "TReadRegReplyDataItem" then
        return RegisterValue(Tvb, Pos, Size, Tree, ClassName, "Read")
    elseif ClassName == "TWriteRegDataItem" or ClassName == "TWriteRegReplyDataItem" then
        return RegisterValue(Tvb, Pos, Size, Tree, ClassName, "Write")
    elseif ClassName == "TADCStreamStartDataItem" then
        return StreamStart(Tvb, Pos, Size, Tree, ClassName, bFromDevice)
    elseif ClassName == "TADCStreamStopDataItem" then
        return "Stop"
    end
    return RawItem(Tvb, Pos, Size, Tree, DID)
end

-- The whole items from Pos on, walked by their headers only: their count and where they end.
local function SkipWholeItems(Tvb, Pos, Stop)
    local Count = 0
    while Stop - Pos >= KItemHeaderSize do
        local Next = Pos + KItemHeaderSize + Tvb(Pos + 2, 2):le_uint()
        if Next > Stop then
            break
        end
        Count = Count + 1
        Pos = Next
    end
    return Count, Pos
end

-- The items of the payload (L bytes from offset 5); their short forms go into Parts. Returns
-- how many items were left out of the tree.
local function DissectItems(Tvb, L, Tree, bFromDevice, Parts)
    local Pos = KMessageHeaderSize
    local Stop = KMessageHeaderSize + L
    local Index = 0
    local Hidden = 0
    while Pos < Stop do
        if Index == KMaxItemsShown then
            Hidden, Pos = SkipWholeItems(Tvb, Pos, Stop)
            Index = Index + Hidden
            if Hidden > 0 then
                Tree:add(F.items_hidden, Hidden):set_generated():add_proto_expert_info(
                    E.items_hidden, string.format(
                        "%d more items are left out: a frame shows at most %d.", Hidden,
                        KMaxItemsShown))
            end
            if Pos >= Stop then
                return Hidden
            end
        end
        local Left = Stop - Pos
        if Left < KItemHeaderSize then
            Tree:add(F.stray, Tvb(Pos, Left)):add_proto_expert_info(E.cut_item, string.format(
                "%d bytes after the last item are too few for an item header.", Left))
            Parts[#Parts + 1] = "[cut]"
            return Hidden
        end
        Index = Index + 1
        local DID = Tvb(Pos, 2):le_uint()
        local Size = Tvb(Pos + 2, 2):le_uint()
        local bCut = KItemHeaderSize + Size > Left
        local ItemTree = Tree:add(F.item, Tvb(Pos, bCut and Left or KItemHeaderSize + Size))
        ItemTree:add_le(F.item_did, Tvb(Pos, 2))
        ItemTree:add_le(F.item_length, Tvb(Pos + 2, 2))
        local ClassName = ClassOf(DID, bFromDevice)
        ItemTree:add(F.item_name, ClassName):set_generated()
        if bCut then
            ItemTree:set_text(string.format("Item %d: DID %04X, %d B announced, %d there",
                                            Index, DID, Size, Left - KItemHeaderSize))
            ItemTree:add_proto_expert_info(E.cut_item, string.format(
                "Item %d announces %d payload bytes; the message holds %d more.", Index, Size,
                Left - KItemHeaderSize))
            Parts[#Parts + 1] = string.format("%04X [cut]", DID)
            return Hidden
        end
        local Short = DissectItemPayload(Tvb, Pos + KItemHeaderSize, Size, ItemTree, DID,
                                         ClassName, bFromDevice)
        ItemTree:set_text(string.format("Item %d: %s, DID %04X: %s", Index, ClassName, DID,
                                        Short))
        Parts[#Parts + 1] = Short
        Pos = Pos + KItemHeaderSize + Size
    end
    return Hidden
end

-- Set by the dissector of each TCP segment: the direction, and whether a frame of this
-- segment has already written the Info column.
local bSegmentFromDevice = false
local bInfoWritten = false

local function AddInfo(Pinfo, Text)
    if bInfoWritten then
        Pinfo.cols.info:append(" | " .. Text)
    else
        Pinfo.cols.info:set(Text)
        bInfoWritten = true
    end
end

-- Requests and replies paired as the device answers: every message to it gets one reply, in
-- order, on the same connection (sample blocks answer nothing). Worked out on the first pass
-- through the capture; each message is known by its frame and its place in it.
local FTcpStream = Field.new("tcp.stream")
local fPending = {}   -- per TCP stream: the requests still waiting for their reply, oldest first
local fResponseOf = {} -- request key: the reply's frame
local fRequestOf = {}  -- reply key: { Frame = the request's frame, Time = seconds between }
local fMessageInFrame = 0
local fDevicePortOf = {} -- per TCP stream found by the heuristic: the device's port

function kolm.init()
    fDevicePortOf = {}
    fPending = {}
    fResponseOf = {}
    fRequestOf = {}
end

local function PairMessage(Pinfo, Root, MID, bFromDevice)
    fMessageInFrame = fMessageInFrame + 1
    local Key = Pinfo.number .. ":" .. fMessageInFrame
    local Stream = FTcpStream()
    if Stream and not Pinfo.visited and MID ~= 0x53 then
        local Queue = fPending[Stream.value]
        if not Queue then
            Queue = { First = 1, Last = 0 }
            fPending[Stream.value] = Queue
        end
        if not bFromDevice then
            Queue.Last = Queue.Last + 1
            Queue[Queue.Last] = { Key = Key, Frame = Pinfo.number, Time = Pinfo.abs_ts }
        elseif Queue.First <= Queue.Last then
            local Request = Queue[Queue.First]
            Queue[Queue.First] = nil
            Queue.First = Queue.First + 1
            fResponseOf[Request.Key] = Pinfo.number
            fRequestOf[Key] = { Frame = Request.Frame, Time = Pinfo.abs_ts - Request.Time }
        end
    end
    if fResponseOf[Key] then
        Root:add(F.response_in, fResponseOf[Key]):set_generated()
    end
    local Request = fRequestOf[Key]
    if Request then
        Root:add(F.request_in, Request.Frame):set_generated()
        local Seconds = math.floor(Request.Time)
        Root:add(F.response_time, NSTime.new(Seconds,
                                             math.floor((Request.Time - Seconds) * 1e9 + 0.5)))
            :set_generated()
    end
end

-- One whole message frame; or, for a length past the device's limit or a segment ending early
-- without reassembly, the rest of the segment.
local function DissectFrame(Tvb, Pinfo, Tree)
    local bFromDevice = bSegmentFromDevice
    local Size = Tvb:len()
    if Size < KMessageHeaderSize then
        Tree:add(kolm, Tvb()):add_proto_expert_info(E.cut_item, string.format(
            "Only %d of the %d bytes of a frame header.", Size, KMessageHeaderSize))
        AddInfo(Pinfo, "[cut]")
        return Size
    end
    local MID = Tvb(0, 1):uint()
    local L = Tvb(1, 4):le_uint()
    local Meaning = KMIDMeanings[MID] or "unknown MID"
    local Root = Tree:add(kolm, Tvb())
    Root:append_text(string.format(", %s (%s) %s the device", MIDText(MID), Meaning,
                                   bFromDevice and "from" or "to"))
    Root:add(F.mid, Tvb(0, 1))
    local LengthItem = Root:add_le(F.length, Tvb(1, 4))
    if L > KMaxMessagePayload or Size < L + KMessageOverhead then
        if L > KMaxMessagePayload then
            LengthItem:add_proto_expert_info(E.overlong, string.format(
                "Message of %dB is longer than the device accepts (%d B).", L,
                KMaxMessagePayload))
        else
            -- Only without TCP reassembly (or in a cut capture) does a frame end early.
            LengthItem:add_proto_expert_info(E.cut_item, string.format(
                "The frame announces %d payload bytes; %d are there.", L,
                Size - KMessageHeaderSize))
        end
        if Size > KMessageHeaderSize then
            Root:add(F.stray, Tvb(KMessageHeaderSize))
        end
        AddInfo(Pinfo, string.format("%s [length %d]", MIDText(MID), L))
        return Size
    end
    local Parts = {}
    local Hidden = DissectItems(Tvb, L, Root, bFromDevice, Parts)
    local ChecksumRange = Tvb(KMessageHeaderSize + L, 1)
    Root:add(F.checksum, ChecksumRange)
    local Text = MIDText(MID)
    if #Parts > KMaxInfoParts or Hidden > 0 then
        local Shown = { table.unpack(Parts, 1, math.min(#Parts, KMaxInfoParts)) }
        Shown[#Shown + 1] = string.format("... %d more",
                                          Hidden + math.max(0, #Parts - KMaxInfoParts))
        Parts = Shown
    end
    if #Parts > 0 then
        Text = Text .. " " .. table.concat(Parts, "; ")
    end
    if Sum8(Tvb, L + KMessageOverhead) == 0 then
        Root:add(F.checksum_status, "Good"):set_generated()
        Root:add(F.checksum_status_code, 1):set_generated()
    else
        Root:add(F.checksum_status, "Bad"):set_generated():add_proto_expert_info(E.bad_checksum)
        Root:add(F.checksum_status_code, 0):set_generated()
        Text = Text .. " [bad checksum]"
    end
    PairMessage(Pinfo, Root, MID, bFromDevice)
    AddInfo(Pinfo, Text)
    return L + KMessageOverhead
end

-- The length of the frame starting at Offset, once its header is in. A length past the
-- device's limit would make reassembly wait for bytes that never come: such a frame ends with
-- the segment instead, and is shown as broken.
local function FrameLength(Tvb, Pinfo, Offset)
    -- Without TCP reassembly a segment may end inside a header; its few bytes are shown as a
    -- cut frame.
    if Tvb:len() - Offset < KMessageHeaderSize then
        return KMessageHeaderSize
    end
    local L = Tvb(Offset + 1, 4):le_uint()
    if L > KMaxMessagePayload then
        return Tvb:len() - Offset
    end
    return L + KMessageOverhead
end

function kolm.dissector(Tvb, Pinfo, Tree)
    Pinfo.cols.protocol = "Kolm"
    -- The device's port: the one the TCP table matched (18767, or another one in "Decode As").
    local DevicePort = KDevicePort
    local Matched = Pinfo.match_uint
    local Stream = FTcpStream()
    if Stream and fDevicePortOf[Stream.value] then
        DevicePort = fDevicePortOf[Stream.value]
    elseif Matched and (Pinfo.src_port == Matched or Pinfo.dst_port == Matched) then
        DevicePort = Matched
    end
    bSegmentFromDevice = Pinfo.src_port == DevicePort
    bInfoWritten = false
    fMessageInFrame = 0
    dissect_tcp_pdus(Tvb, Tree, KMessageHeaderSize, FrameLength, DissectFrame, true)
    return Tvb:len()
end

DissectorTable.get("tcp.port"):add(KDevicePort, kolm)

-- The protocol on another port: a segment that begins with a whole frame of a known MID whose
-- length and checksum hold. Its connection is then the protocol's, the device being the side
-- that answers (R, E or S).
local KFromDeviceMIDs = { [0x52] = true, [0x45] = true, [0x53] = true }

local function Heuristic(Tvb, Pinfo, Tree)
    local Size = Tvb:len()
    if Size < KMessageOverhead then
        return false
    end
    local MID = Tvb(0, 1):uint()
    local L = Tvb(1, 4):le_uint()
    if not KMIDMeanings[MID] or L > KMaxMessagePayload or Size < L + KMessageOverhead or
        Sum8(Tvb, L + KMessageOverhead) ~= 0 then
        return false
    end
    local DevicePort = KFromDeviceMIDs[MID] and Pinfo.src_port or Pinfo.dst_port
    local Stream = FTcpStream()
    if Stream then
        fDevicePortOf[Stream.value] = DevicePort
    end
    bSegmentFromDevice = Pinfo.src_port == DevicePort
    bInfoWritten = false
    fMessageInFrame = 0
    Pinfo.cols.protocol = "Kolm"
    Pinfo.conversation = kolm
    dissect_tcp_pdus(Tvb, Tree, KMessageHeaderSize, FrameLength, DissectFrame, true)
    return true
end

kolm:register_heuristic("tcp", Heuristic)
