// The producer's end of the pipe: messages written whole or not at all, a broken pipe
// reported once, frames copied into the ring without faulting on pages that cannot be read.
#include "capture/zmbv_mkv/producer_pipe.h"

#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/writer/writer_status.h"

namespace {

// A failure of the pipe: said on standard error and to the writer's status, or with `quiet`
// kept there (the first only) and said nowhere.
void Failed(const char* why, bool* broken, std::string* quiet) {
  *broken = true;
  if (quiet) {
    if (quiet->empty()) *quiet = why;
    return;
  }
  std::fprintf(stderr, "tarnwick: %s\n", why);
  ReportWriterFailure(1);
}

}  // namespace

// Reported once, when the encoder process (or slackwell before it) is found gone.
void ReportEncoderGone(bool* broken, std::string* quiet) {
  Failed("the encoder process is gone; no more frames are sent", broken, quiet);
}

// False once the reading end of the pipe has been closed (slackwell is gone).
bool PipeReaderAlive(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  return !(poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)));
}

// Writes one piece completely. A broken pipe does not kill the producer: the
// signal is held back, EPIPE is reported once and the writer stops sending.
bool WriteAll(int fd, const void* data, size_t size, bool* broken, std::string* quiet) {
  if (*broken) return false;
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (size > 0) {
    ssize_t w = write(fd, p, size);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w <= 0) {
      int err = errno;
      // A broken pipe is said once, below, as the encoder being gone.
      if (!quiet && !(w < 0 && err == EPIPE))
        std::fprintf(stderr, "tarnwick: cannot write to the encoder process: %s\n",
                     std::strerror(err));
      if (w < 0 && err == EPIPE) {
        // Swallow the pending SIGPIPE before the mask is restored.
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
        ReportEncoderGone(broken, quiet);
      } else if (quiet && quiet->empty()) {
        *quiet = std::string("cannot write to the encoder process: ") +
                 (w < 0 ? std::strerror(err) : "nothing written");
      }
      ok = false;
      break;
    }
    p += w;
    size -= size_t(w);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

// Ends the stream after a message that could not be sent whole, so that the encoder process
// drops it and closes the file with everything before it.
void EndStream(int* fd, bool* broken, std::string* quiet) {
  if (!*broken) Failed("a message could not be sent whole; the recording ends here", broken, quiet);
  *broken = true;
  close(*fd);
  *fd = -1;
}

// Sends one message: the tag byte and four fields (one write), then the
// payload. A message never goes out without its whole payload: when the
// payload cannot be written after the header went out, the stream is ended
// here, so that the encoder process drops the unfinished message and closes
// the file with everything before it, instead of reading what follows as payload.
bool SendMessage(int* fd, char tag, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4,
                 const unsigned char* payload, uint32_t n, bool* broken, std::string* quiet) {
  if (*fd < 0) return false;
  unsigned char head[17];
  head[0] = static_cast<unsigned char>(tag);
  const uint32_t fields[4] = {f1, f2, f3, f4};
  std::memcpy(head + 1, fields, sizeof fields);
  if (WriteAll(*fd, head, sizeof head, broken, quiet) && WriteAll(*fd, payload, n, broken, quiet))
    return true;
  EndStream(fd, broken, quiet);
  return false;
}

// Copies n bytes of the caller's frame into the ring through the kernel, so that a frame
// with pages that cannot be read fails the copy (as it fails a pipe write) instead of
// faulting; where that call is refused, by plain copy.
bool CopyFrame(unsigned char* to, const unsigned char* from, size_t n) {
  while (n > 0) {
    struct iovec local = {to, n};
    struct iovec remote = {const_cast<unsigned char*>(from), n};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
      std::memcpy(to, from, n);
      return true;
    }
    if (got <= 0) return false;
    to += got;
    from += got;
    n -= size_t(got);
  }
  return true;
}
