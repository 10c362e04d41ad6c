/*
 * Cuts the received bytes into checked frames and sorts them into one pending answer and a queue
 * of sample blocks; the encoder and item walker at the top serve the sending side too. Bytes go
 * from Append through Pump to OnFrame, which passes them to OnAnswer or OnSamples. The start
 * command's answer switches block keeping on, so ExpectAnswer has to run before the command is
 * sent. A frame that finds no room stays in the buffer with its cost noted, which makes Full hold
 * until blocks are taken or dropped.
 */
#include <varnkolm/VarnInbox.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace varnkolm {

namespace {

std::uint8_t Sum(std::string_view S) {
    unsigned s = 0;
    for (char c : S) {
        s += static_cast<std::uint8_t>(c);
    }
    return static_cast<std::uint8_t>(s);
}

// Needs a complete frame: on anything shorter than the overhead the unsigned subtraction would
// wrap.
std::string_view PayloadOf(std::string_view Frame) {
    return Frame.substr(KMessageHeaderSize, Frame.size() - KMessageOverhead);
}

} // namespace

std::string EncodeMessage(std::uint8_t MID, const std::vector<TItem>& Items) {
    std::string Body;
    for (const auto& I : Items) {
        AppendU16(Body, I.DID);
        AppendU16(Body, static_cast<std::uint16_t>(I.Payload.size()));
        Body += I.Payload;
    }
    std::string Frame(1, static_cast<char>(MID));
    AppendU32(Frame, static_cast<std::uint32_t>(Body.size()));
    Frame += Body;
    // If the bytes so far sum to 0xF5, the checksum is 0x0B: together 0x100, which is 0 modulo
    // 256.
    Frame += static_cast<char>(-Sum(Frame) & 0xFF);
    return Frame;
}

bool ForEachItem(std::string_view Payload,
                 const std::function<bool(std::uint16_t, std::string_view)>& Fn) {
    // An empty payload is valid and gives true without a call to Fn. Items before a broken one
    // have already been passed to Fn when false is returned.
    while (!Payload.empty()) {
        if (Payload.size() < KDataItemHeaderSize) {
            return false;
        }
        std::size_t N = ReadU16(Payload, 2);
        if (Payload.size() < KDataItemHeaderSize + N) {
            return false;
        }
        if (!Fn(ReadU16(Payload, 0), Payload.substr(KDataItemHeaderSize, N))) {
            return false;
        }
        Payload.remove_prefix(KDataItemHeaderSize + N);
    }
    return true;
}

bool DecodeItems(std::string_view Payload, std::vector<TItem>& Items) {
    Items.clear();
    return ForEachItem(Payload, [&](std::uint16_t DID, std::string_view Data) {
        Items.push_back({DID, std::string(Data)});
        return true;
    });
}

// ---------------------------------------------------------------------------------------------

void TVarnInbox::Append(std::string_view Bytes) {
    const std::size_t Need = fBuffer.size() + Bytes.size();
    if (Need > fBuffer.capacity()) {
        // Doubles the room but caps the doubling at the bound, which insert's own growth would not
        // respect. With 64 KiB full and 10 bytes arriving, it reserves 128 KiB.
        fBuffer.reserve(std::max(Need, std::min(2 * fBuffer.capacity(), KMaxBufferBytes)));
    }
    fBuffer.insert(fBuffer.end(), Bytes.begin(), Bytes.end());
    NotePeak();
}

int TVarnInbox::Pump() {
    // Offset of the first unhandled frame. Handled frames are erased together after the loop, so
    // the remainder moves just once per call.
    std::size_t At = 0;
    int Result = 0;
    while (fBuffer.size() - At >= KMessageHeaderSize) {
        std::string_view Rest(fBuffer.data() + At, fBuffer.size() - At);
        // Checked as soon as the header is in: the next frame could not be found without it.
        std::uint32_t L = *AnnouncedMessagePayload(Rest);
        if (L > KMaxMessagePayload) {
            Result = EPROTO;
            break;
        }
        if (Rest.size() < L + KMessageOverhead) {
            break;
        }
        std::string_view Frame = Rest.substr(0, L + KMessageOverhead);
        if (Sum(Frame) != 0) {
            Result = EPROTO;
            break;
        }
        // Set before Full, which reads it. If the loop stops here the cost stays set, so the
        // caller sees Full too, and the next Pump starts again at this frame.
        fWaitingCost = BlocksCost(Frame);
        if (Full()) {
            break; // the caller fetches blocks first
        }
        fWaitingCost = 0;
        if (!OnFrame(Frame)) {
            Result = EPROTO;
            break;
        }
        At += Frame.size();
    }
    fBuffer.erase(fBuffer.begin(), fBuffer.begin() + static_cast<std::ptrdiff_t>(At));
    if (fBuffer.empty() && fBuffer.capacity() > 2 * KReceiveChunk) {
        // A long frame went through; its room is not needed for the next ones.
        std::vector<char>().swap(fBuffer);
    }
    return Result;
}

// With 67,000,000 bytes queued and a frame costing 200,000, the sum passes the 67,108,864 allowed,
// so the frame waits until the queue is down to 66,908,864.
bool TVarnInbox::Full() const {
    // An empty queue takes any frame: its blocks cost less than the bound.
    return fWaitingCost > 0 && fQueuedBytes > 0 && fQueuedBytes + fWaitingCost > KMaxQueuedBytes;
}

std::size_t TVarnInbox::BlocksCost(std::string_view Frame) const {
    if (static_cast<std::uint8_t>(Frame[0]) != MIDStream || !bAcceptBlocks) {
        return 0;
    }
    std::size_t Cost = 0;
    ForEachItem(PayloadOf(Frame), [&](std::uint16_t DID, std::string_view Data) {
        if (DID == DIDADCStreamData) {
            // Must match what OnSamples adds and TakeBlock subtracts: a block of 1000 data bytes
            // counts as 4 + 1000 + 40 = 1044.
            Cost += 4 + Data.size() + KBlockOverhead;
        }
        return true;
    });
    return Cost;
}

bool TVarnInbox::OnFrame(std::string_view Frame) {
    auto MID = static_cast<std::uint8_t>(Frame[0]);
    if (MID == MIDReply || MID == MIDError) {
        OnAnswer(Frame);
        return true;
    }
    if (MID != MIDStream) {
        return true; // nothing the library asked for; skip it
    }
    // False means only that the items do not split. A block OnSamples refuses sets fStreamError
    // instead, and the connection lives on.
    return ForEachItem(PayloadOf(Frame), [this](std::uint16_t DID, std::string_view Data) {
        if (DID == DIDADCStreamData) {
            OnSamples(Data);
        }
        return true;
    });
}

void TVarnInbox::OnAnswer(std::string_view Frame) {
    // An answer nobody waits for (unasked, late or repeated) is not kept: a device sending them
    // without end must not fill the caller's memory.
    if (!bAwaiting) {
        return;
    }
    bAwaiting = false;
    // Kept whole, header and checksum included; TVarnLink::Transact decodes it.
    fAnswer.emplace(Frame);
    const std::size_t ScanBytes = std::exchange(fStartScanBytes, 0);
    // The device sends the start's answer before the first block of the new stream, and
    // everything before it belongs to the old one.
    if (ScanBytes > 0 && static_cast<std::uint8_t>(Frame[0]) == MIDReply) {
        // Has to come first, as it clears bAcceptBlocks along with the old stream's blocks and
        // error.
        StopBlocks();
        bAcceptBlocks = true;
        fScanBytes = ScanBytes;
    }
    NotePeak();
}

void TVarnInbox::OnSamples(std::string_view Data) {
    if (!bAcceptBlocks) {
        return;
    }
    // Empty data needs its own test, since 0 % fScanBytes is 0. With 8-byte scans, 1000 bytes pass
    // and 1004 do not. fScanBytes is not zero here: OnAnswer turns accepting on only with a size
    // above 0.
    if (Data.empty() || Data.size() % fScanBytes != 0) {
        // Taking it would shift every later sample to another channel.
        fStreamError = EPROTO;
        bAcceptBlocks = false;
        return;
    }
    auto N = static_cast<std::uint32_t>(Data.size());
    // From malloc, because the block ends up with a C caller who releases it with free().
    TBlock B(static_cast<std::uint8_t*>(std::malloc(4 + Data.size())));
    if (!B) {
        fStreamError = ENOMEM;
        bAcceptBlocks = false;
        return;
    }
    for (int i = 0; i < 4; ++i) {
        // Low byte first whatever the host's byte order: 1000 is stored as E8 03 00 00.
        B.get()[i] = static_cast<std::uint8_t>(N >> (8 * i));
    }
    std::memcpy(B.get() + 4, Data.data(), Data.size());
    fBlocks.push_back(std::move(B));
    fQueuedBytes += 4 + Data.size() + KBlockOverhead;
    NotePeak();
}

// Leaves bAcceptBlocks alone: a running stream goes on being queued while another command is in
// flight.
void TVarnInbox::ExpectAnswer(std::size_t ScanBytes) {
    fAnswer.reset();
    bAwaiting = true;
    fStartScanBytes = ScanBytes;
}

std::optional<std::string> TVarnInbox::TakeAnswer() {
    std::optional<std::string> Answer = std::move(fAnswer);
    // A moved-from optional still holds a value; without the reset the next call would return a
    // hollow answer.
    fAnswer.reset();
    return Answer;
}

void TVarnInbox::ForgetAnswer() {
    bAwaiting = false;
    // Otherwise the size of an abandoned start would linger after its command.
    fStartScanBytes = 0;
    fAnswer.reset();
}

// A sample frame left waiting stays in fBuffer, but Full no longer holds, so the next Pump passes
// over its blocks.
void TVarnInbox::StopBlocks() {
    fWaitingCost = 0; // it would be dropped now
    fBlocks.clear();
    fQueuedBytes = 0;
    bAcceptBlocks = false;
    fStreamError = 0;
}

TBlock TVarnInbox::TakeBlock() {
    if (fBlocks.empty()) {
        return nullptr;
    }
    TBlock B = std::move(fBlocks.front());
    fBlocks.pop_front();
    // The size is read back from the count OnSamples wrote at the front of the block.
    fQueuedBytes -= 4 + ReadU32(std::string_view(reinterpret_cast<const char*>(B.get()), 4), 0) +
                    KBlockOverhead;
    return B;
}

std::size_t TVarnInbox::HeldBytes() const {
    // Capacities, not sizes, since that is the memory really taken.
    return fQueuedBytes + fBuffer.capacity() + (fAnswer ? fAnswer->capacity() : 0);
}

// Called wherever held memory has just grown: after received bytes, an answer or a block is
// stored.
void TVarnInbox::NotePeak() {
    fPeakHeld = std::max(fPeakHeld, HeldBytes());
}

} // namespace varnkolm
