// The ten entry points of VarnKolm. Each handle owns one connection to the device; the device
// holds the ADC configuration in registers and streams sample blocks once started.

#include <varnkolm/VarnKolm.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "VarnLink.h"

namespace {

using namespace varnkolm;

constexpr std::uint32_t KLastChannel = KADCChannelCount - 1;
// How long ADC_AcquireGetDataPtr waits for a block: long enough that a polling loop does not
// spin a core, short enough that the caller's window stays responsive.
constexpr auto KBlockWait = std::chrono::milliseconds(10);

constexpr std::uint32_t KFlagsSingle = ADCStartStream | ADCStart16Bit;
constexpr std::uint32_t KFlagsScan = KFlagsSingle | ADCStartScan;

struct TDevice {
    std::mutex hCallMutex; // one call at a time per handle
    std::unique_ptr<TVarnLink> Link;
    bool bAcquiring = false; // under hCallMutex
};

std::mutex hTableMutex;
std::map<TVarnKolmHandle, std::shared_ptr<TDevice>> Devices;
TVarnKolmHandle LastHandle = 0;

std::shared_ptr<TDevice> Find(TVarnKolmHandle Handle) {
    std::lock_guard Lock(hTableMutex);
    auto It = Devices.find(Handle);
    return It == Devices.end() ? nullptr : It->second;
}

// The device's port: VARNKOLM_PORT when set (for tests against an emulator on another port).
bool DevicePort(std::uint16_t& Port) {
    const char* Text = std::getenv("VARNKOLM_PORT");
    if (!Text || !*Text) {
        Port = KDevicePort;
        return true;
    }
    unsigned Value = 0;
    const char* End = Text + std::strlen(Text);
    auto [p, Ec] = std::from_chars(Text, End, Value);
    if (Ec != std::errc() || p != End || Value == 0 || Value > 65535) {
        return false;
    }
    Port = static_cast<std::uint16_t>(Value);
    return true;
}

std::string Le32(std::uint32_t V) {
    std::string S;
    AppendU32(S, V);
    return S;
}

std::uint32_t WriteReg(TDevice& D, std::uint8_t RegOff, std::uint32_t Value) {
    std::vector<TItem> Replies;
    return static_cast<std::uint32_t>(
        D.Link->Transact({{DIDWriteReg, static_cast<char>(RegOff) + Le32(Value)}}, Replies));
}

std::uint32_t ReadReg(TDevice& D, std::uint8_t RegOff, std::uint32_t& Value) {
    std::vector<TItem> Replies;
    int r = D.Link->Transact({{DIDReadReg, std::string(1, static_cast<char>(RegOff))}}, Replies);
    if (r != 0) {
        return static_cast<std::uint32_t>(r);
    }
    const std::string& P = Replies[0].Payload;
    if (P.size() != 5 || static_cast<std::uint8_t>(P[0]) != RegOff) {
        return EPROTO;
    }
    Value = ReadU32(P, 1);
    return 0;
}

// Runs Fn(Device) under the handle's call lock; EBADF for an unknown handle.
template <class F> std::uint32_t WithDevice(TVarnKolmHandle Handle, F Fn) {
    auto D = Find(Handle);
    if (!D) {
        return EBADF;
    }
    std::lock_guard Lock(D->hCallMutex);
    return Fn(*D);
}

} // namespace

extern "C" {

TVarnKolmHandle ConnectA(const char* Host, uint32_t Reserved) {
    std::uint16_t Port = 0;
    if (!Host || !*Host || Reserved != 0 || !DevicePort(Port)) {
        errno = EINVAL;
        return 0;
    }
    int Error = 0;
    auto D = std::make_shared<TDevice>();
    D->Link = TVarnLink::Connect(Host, Port, Error);
    if (!D->Link) {
        errno = Error;
        return 0;
    }
    // Something listens there; make sure it is a device that answers.
    std::uint32_t Rate = 0;
    if (std::uint32_t r = ReadReg(*D, RegOffADCRate, Rate); r != 0) {
        errno = static_cast<int>(r);
        return 0;
    }
    std::lock_guard Lock(hTableMutex);
    do {
        ++LastHandle;
    } while (LastHandle == 0 || Devices.count(LastHandle));
    Devices[LastHandle] = D;
    return LastHandle;
}

uint32_t Disconnect(TVarnKolmHandle Handle) {
    std::shared_ptr<TDevice> D;
    {
        std::lock_guard Lock(hTableMutex);
        auto It = Devices.find(Handle);
        if (It == Devices.end()) {
            return EBADF;
        }
        D = std::move(It->second);
        Devices.erase(It);
    }
    std::lock_guard Lock(D->hCallMutex);
    if (D->bAcquiring) {
        // Leave the device idle; the answer does not matter any more.
        std::vector<TItem> Replies;
        D->Link->AcceptBlocks(false);
        D->Link->Transact({{DIDADCStreamStop, ""}}, Replies);
    }
    D->Link.reset();
    return 0;
}

uint32_t ADC_Reset(TVarnKolmHandle Handle) {
    return WithDevice(Handle, [](TDevice& D) {
        D.Link->AcceptBlocks(false);
        D.bAcquiring = false;
        return WriteReg(D, RegOffADCControl, 1);
    });
}

uint32_t ADC_SetRange(TVarnKolmHandle Handle, int32_t Channel, uint32_t RangeCode,
                      uint32_t Reserved) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        bool bKnown = std::find(KADCRangeCodes.begin(), KADCRangeCodes.end(), RangeCode) !=
                      KADCRangeCodes.end();
        // The device has one range for all channels, chosen with channel -1.
        if (Channel != -1 || Reserved != 0 || !bKnown) {
            return EINVAL;
        }
        return WriteReg(D, RegOffADCRange, RangeCode);
    });
}

uint32_t ADC_SetChScan(TVarnKolmHandle Handle, uint32_t FirstChannel, uint32_t LastChannel) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        if (FirstChannel > LastChannel || LastChannel > KLastChannel) {
            return EINVAL;
        }
        return WriteReg(D, RegOffADCScan, FirstChannel | LastChannel << 8);
    });
}

uint32_t ADC_SetRate(TVarnKolmHandle Handle, double Rate) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        // The device runs at whole hertz; the nearest one is the rate in effect.
        if (!std::isfinite(Rate) || Rate < 1.0 || Rate > KADCMaxRate) {
            return EINVAL;
        }
        return WriteReg(D, RegOffADCRate, static_cast<std::uint32_t>(std::lround(Rate)));
    });
}

uint32_t ADC_GetRate(TVarnKolmHandle Handle, double* Rate) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        if (!Rate) {
            return EINVAL;
        }
        std::uint32_t Value = 0;
        std::uint32_t r = ReadReg(D, RegOffADCRate, Value);
        if (r == 0) {
            *Rate = Value;
        }
        return r;
    });
}

uint32_t ADC_AcquireBegin(TVarnKolmHandle Handle, uint8_t Flags) {
    return WithDevice(Handle, [&](TDevice& D) -> std::uint32_t {
        if (Flags != KFlagsSingle && Flags != KFlagsScan) {
            return EINVAL;
        }
        D.Link->AcceptBlocks(true);
        std::vector<TItem> Replies;
        int r = D.Link->Transact({{DIDADCStreamStart, Le32(Flags)}}, Replies);
        D.bAcquiring = r == 0;
        if (r != 0) {
            D.Link->AcceptBlocks(false);
        }
        return static_cast<std::uint32_t>(r);
    });
}

void* ADC_AcquireGetDataPtr(TVarnKolmHandle Handle) {
    auto D = Find(Handle);
    if (!D) {
        errno = EBADF;
        return nullptr;
    }
    std::lock_guard Lock(D->hCallMutex);
    return D->Link->TakeBlock(KBlockWait).release();
}

uint32_t ADC_AcquireEnd(TVarnKolmHandle Handle) {
    return WithDevice(Handle, [](TDevice& D) -> std::uint32_t {
        // Blocks still arriving are not wanted, and must not hold up the stop's answer.
        D.Link->AcceptBlocks(false);
        D.bAcquiring = false;
        std::vector<TItem> Replies;
        return static_cast<std::uint32_t>(D.Link->Transact({{DIDADCStreamStop, ""}}, Replies));
    });
}

} // extern "C"
