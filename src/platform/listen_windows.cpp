/*
 * Sorts accept() failures, given as Winsock codes, into those worth retrying and the rest.
 * Retryable ones include shortages of descriptors, buffers or memory (including two general
 * Windows memory codes), aborted or reset connections, interrupted or would-block calls, and
 * network errors.
 */
#include <windows.h>
#include <winsock2.h>

#include "platform/listen.h"

namespace platform {

bool isTemporaryAcceptError(int systemCode) {
  switch (systemCode) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
    case WSAENETDOWN:
    case WSAENOPROTOOPT:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAEOPNOTSUPP:
    case WSAENETUNREACH:
    case WSAENETRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace platform
