/*
 * Sorts accept() errno codes into those worth retrying and the rest. Retryable ones include
 * shortages of descriptors, buffers or memory, connections aborted or reset, interrupted or
 * would-block calls, and network-level errors.
 */
#include <cerrno>

#include "platform/listen.h"

namespace platform {

bool isTemporaryAcceptError(int systemCode) {
  switch (systemCode) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace platform
