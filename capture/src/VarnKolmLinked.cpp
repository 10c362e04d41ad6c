/*
 * Fills a table with the addresses of the linked global functions, so whoever holds the table
 * calls them through pointers and need not name them directly.
 */
#include <capture/VarnKolmApi.h>

TVarnKolmApi LinkedVarnKolmApi() {
    return {.ConnectA = &::ConnectA,
            .ConnectPortA = &::ConnectPortA,
            .Disconnect = &::Disconnect,
            .ADC_Reset = &::ADC_Reset,
            .ADC_SetRange = &::ADC_SetRange,
            .ADC_SetChScan = &::ADC_SetChScan,
            .ADC_SetRate = &::ADC_SetRate,
            .ADC_GetRate = &::ADC_GetRate,
            .ADC_AcquireBegin = &::ADC_AcquireBegin,
            .ADC_AcquireGetDataPtr = &::ADC_AcquireGetDataPtr,
            .ADC_AcquireEnd = &::ADC_AcquireEnd};
}
