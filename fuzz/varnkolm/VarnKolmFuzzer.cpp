// What the device sends to the device library, as the library's receive thread hands it over:
// bytes in chunks of any size into a connection's inbox, with the caller's side played in
// between (commands going out, stream starts and stops, answers and blocks fetched). The first
// byte picks the command in flight at the start; the last byte seeds the chunk sizes and the
// caller's moves.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <fuzz/FuzzChecks.h>
#include <varnkolm/VarnInbox.h>

namespace {

using varnkolm::TVarnInbox;

struct TCaller {
    TVarnInbox Inbox;
    bool bAwaiting = false;
    std::size_t StartScanBytes = 0;  // of the start in flight
    std::size_t StreamScanBytes = 0; // of the stream whose blocks may come; 0: none

    // A command goes out; a start drops the old stream first, as ADC_AcquireBegin does.
    void Send(std::size_t ScanBytes) {
        if (ScanBytes > 0) {
            Stop();
        }
        Inbox.ExpectAnswer(ScanBytes);
        bAwaiting = true;
        StartScanBytes = ScanBytes;
    }

    void TakeAnswer() {
        std::optional<std::string> Answer = Inbox.TakeAnswer();
        if (!Answer) {
            return;
        }
        // Only the command in flight gets an answer, once: a whole "R" or "E" frame.
        KOLM_FUZZ_CHECK(bAwaiting);
        bAwaiting = false;
        KOLM_FUZZ_CHECK(Answer->size() >= KMessageOverhead);
        KOLM_FUZZ_CHECK(Answer->size() == std::size_t{LengthField(*Answer)} + KMessageOverhead);
        const auto MID = static_cast<std::uint8_t>((*Answer)[0]);
        KOLM_FUZZ_CHECK(MID == MIDReply || MID == MIDError);
        unsigned Sum = 0;
        for (char c : *Answer) {
            Sum += static_cast<std::uint8_t>(c);
        }
        KOLM_FUZZ_CHECK(Sum % 256 == 0);
        if (StartScanBytes > 0 && MID == MIDReply) {
            StreamScanBytes = StartScanBytes;
            KOLM_FUZZ_CHECK(Inbox.AcceptingBlocks() || Inbox.StreamError() != 0);
        }
        StartScanBytes = 0;
    }

    void Forget() {
        Inbox.ForgetAnswer();
        bAwaiting = false;
        StartScanBytes = 0;
    }

    void Stop() {
        Inbox.StopBlocks();
        StreamScanBytes = 0;
        KOLM_FUZZ_CHECK(!Inbox.HasBlock() && Inbox.StreamError() == 0 && !Inbox.Full());
    }

    // Blocks come only from a started stream, and each is whole scans of it. A caller waiting for
    // an answer fetches nothing: calls on a handle take turns.
    bool TakeBlock() {
        if (bAwaiting) {
            return false;
        }
        varnkolm::TBlock B = Inbox.TakeBlock();
        if (!B) {
            return false;
        }
        KOLM_FUZZ_CHECK(StreamScanBytes > 0);
        const std::uint32_t N =
            ReadU32(std::string_view(reinterpret_cast<const char*>(B.get()), 4), 0);
        KOLM_FUZZ_CHECK(N > 0 && N <= KMaxDataItemPayload && N % StreamScanBytes == 0);
        return true;
    }

    void CheckHeld() const {
        KOLM_FUZZ_CHECK(Inbox.HeldBytes() <= varnkolm::KMaxHeldBytes);
        KOLM_FUZZ_CHECK(Inbox.PeakHeldBytes() <= varnkolm::KMaxHeldBytes);
        KOLM_FUZZ_CHECK(Inbox.StreamError() == 0 || !Inbox.AcceptingBlocks());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < 2) {
        return 0;
    }
    const std::string_view Stream(reinterpret_cast<const char*>(Data) + 1, Size - 2);
    std::minstd_rand Random(Data[Size - 1] + 1u);
    TCaller Caller;
    // The command in flight at the start: none, a plain one, or a start of 1 or 16 channels.
    constexpr std::size_t KStarts[] = {0, 0, 2, 32};
    if (Data[0] % 4 != 0) {
        Caller.Send(KStarts[Data[0] % 4]);
    }
    // A command that is never answered is given up after a while, as the library's time-out does.
    auto GiveUp = [&] {
        Caller.TakeAnswer();
        if (Caller.bAwaiting && Random() % 4 == 0) {
            Caller.Forget();
        }
    };
    std::size_t Fed = 0;
    while (Fed < Stream.size()) {
        const std::string_view Chunk = Stream.substr(Fed, 1 + Random() % 256);
        Fed += Chunk.size();
        Caller.Inbox.Append(Chunk);
        if (Caller.Inbox.Pump() != 0) {
            // The connection ends here; what was queued is still handed over.
            GiveUp();
            Caller.Forget();
            while (Caller.TakeBlock()) {
            }
            Caller.CheckHeld();
            return 0;
        }
        Caller.CheckHeld();
        switch (Random() % 8) {
        case 0:
            Caller.TakeAnswer();
            break;
        case 1:
            Caller.TakeBlock();
            break;
        case 2:
            Caller.TakeAnswer();
            if (!Caller.bAwaiting) {
                Caller.Send(KStarts[Random() % 4]);
            }
            break;
        case 3:
            GiveUp();
            break;
        case 4:
            // ADC_AcquireEnd, ADC_Reset: a call of their own, never during another.
            if (!Caller.bAwaiting && Random() % 8 == 0) {
                Caller.Stop();
            }
            break;
        default:
            break;
        }
        Caller.TakeAnswer();
    }
    Caller.TakeAnswer();
    Caller.Forget();
    while (Caller.TakeBlock()) {
    }
    Caller.CheckHeld();
    return 0;
}
