/* VarnKolm: the device library that Streamgrab binds at load time.
 *
 * This is our own stand-in for the maker's library, with the same ten entry points, C linkage
 * and the same argument lists, and one of our own, ConnectPortA. Every function but the two
 * connects takes the device handle first.
 *
 * Contract with callers:
 * - ConnectA returns a non-zero handle on success; on failure it returns 0 and leaves the reason
 *   in errno (the calling thread's last-error value). It reaches the device on TCP port 18767,
 *   or on the port in the environment variable VARNKOLM_PORT when that is set (tests).
 * - ConnectPortA is ConnectA on the port given (1-65535), whatever the environment says: a
 *   program that talks to devices on several ports at once passes each its own, and never
 *   changes the process's environment while other threads may read it.
 * - Every function returning uint32_t returns 0 on success, a non-zero errno value otherwise
 *   (EINVAL for an argument value the library does not know, EBADF for an unknown handle).
 * - ADC_AcquireGetDataPtr waits up to 10 ms for a block and returns a block allocated with
 *   malloc(): a 4-byte little-endian count N followed by N data bytes, whole scans. The caller
 *   owns it and releases it with free() (Streamgrab's stand-in of the local-memory release).
 *   NULL with errno 0: no block came in time. NULL with errno set: the acquisition cannot go on
 *   (ENOTCONN or EPROTO: the connection is gone; EPROTO: the device broke the stream; EBADF).
 */
#ifndef VARNKOLM_H
#define VARNKOLM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VARNKOLM_API __attribute__((visibility("default")))
#else
#define VARNKOLM_API
#endif

typedef uint32_t TVarnKolmHandle;

VARNKOLM_API TVarnKolmHandle ConnectA(const char* Host, uint32_t Reserved);
VARNKOLM_API TVarnKolmHandle ConnectPortA(const char* Host, uint16_t Port);
VARNKOLM_API uint32_t Disconnect(TVarnKolmHandle Handle);
VARNKOLM_API uint32_t ADC_Reset(TVarnKolmHandle Handle);
VARNKOLM_API uint32_t ADC_SetRange(TVarnKolmHandle Handle, int32_t Channel, uint32_t RangeCode,
                                   uint32_t Reserved);
VARNKOLM_API uint32_t ADC_SetChScan(TVarnKolmHandle Handle, uint32_t FirstChannel,
                                    uint32_t LastChannel);
VARNKOLM_API uint32_t ADC_SetRate(TVarnKolmHandle Handle, double Rate);
VARNKOLM_API uint32_t ADC_GetRate(TVarnKolmHandle Handle, double* Rate);
VARNKOLM_API uint32_t ADC_AcquireBegin(TVarnKolmHandle Handle, uint8_t Flags);
VARNKOLM_API void* ADC_AcquireGetDataPtr(TVarnKolmHandle Handle);
VARNKOLM_API uint32_t ADC_AcquireEnd(TVarnKolmHandle Handle);

#ifdef __cplusplus
}
#endif

#endif
