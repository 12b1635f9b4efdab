#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Source.h"

namespace marovek {

// Read or write readiness of a descriptor. The handler runs on the queue whenever the
// descriptor is readable (or writable) while the source is resumed; readiness is level
// triggered, so the handler should read (write) until EAGAIN or expect to run again.
// The source never closes the descriptor: close it in the cancel handler, not before cancel().
// A read and a write source may share one descriptor. The descriptor must be one epoll can
// watch (socket, pipe, eventfd, ...; not a regular file).
//
//   auto rs = FdSource::read(fd, Queue::main(), [fd] { drain(fd); });
//   rs->setCancelHandler([fd] { ::close(fd); });
//   rs->resume();
//   ...
//   rs->cancel();
class FdSource : public Source {
 public:
  enum class Kind { Read, Write };

  static std::shared_ptr<FdSource> read(int fd, Queue& queue, std::function<void()> handler);
  static std::shared_ptr<FdSource> write(int fd, Queue& queue, std::function<void()> handler);

  int fd() const { return fd_; }

  FdSource(Kind kind, int fd, Queue& queue, std::function<void()> handler);
  ~FdSource() override;

 private:
  void arm() override;
  void disarm() override;
  void release() override;
  void onReady() override;
  uint32_t events() const;

  Kind kind_;
  int fd_;
  std::function<void()> handler_;
  bool inFlight_ = false;
};

}  // namespace marovek
