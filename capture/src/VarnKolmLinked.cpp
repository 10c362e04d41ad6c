#include <capture/VarnKolmApi.h>

TVarnKolmApi LinkedVarnKolmApi() {
    return {&::ConnectA,      &::Disconnect,       &::ADC_Reset,
            &::ADC_SetRange,  &::ADC_SetChScan,    &::ADC_SetRate,
            &::ADC_GetRate,   &::ADC_AcquireBegin, &::ADC_AcquireGetDataPtr,
            &::ADC_AcquireEnd};
}
