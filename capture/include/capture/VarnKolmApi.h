// The device library's entry points as a table, so that a run can be driven by the real library
// or by a script of results in tests.
#pragma once

#include <varnkolm/VarnKolm.h>

struct TVarnKolmApi {
    decltype(&::ConnectA) ConnectA = nullptr;
    decltype(&::ConnectPortA) ConnectPortA = nullptr;
    decltype(&::Disconnect) Disconnect = nullptr;
    decltype(&::ADC_Reset) ADC_Reset = nullptr;
    decltype(&::ADC_SetRange) ADC_SetRange = nullptr;
    decltype(&::ADC_SetChScan) ADC_SetChScan = nullptr;
    decltype(&::ADC_SetRate) ADC_SetRate = nullptr;
    decltype(&::ADC_GetRate) ADC_GetRate = nullptr;
    decltype(&::ADC_AcquireBegin) ADC_AcquireBegin = nullptr;
    decltype(&::ADC_AcquireGetDataPtr) ADC_AcquireGetDataPtr = nullptr;
    decltype(&::ADC_AcquireEnd) ADC_AcquireEnd = nullptr;
};

// The library bound when the program is loaded (defined in the target that links VarnKolm).
TVarnKolmApi LinkedVarnKolmApi();
