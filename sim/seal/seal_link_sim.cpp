/*
 * Builds and checks the link's frames and runs the simulated seals that answer them. A body holds
 * receiver, sender, total length, payload and CRC, low byte first, and is framed by 0xC0 and 0xC1
 * with 0x7D escapes. ServePty or ServeTcp starts a thread that wraps its transport in a Link of
 * callbacks and hands it to ServeLink. ServeLink decodes bytes and records each request, and
 * Answer passes valid ones to each addressed seal while Send applies any fault. Handlers, faults,
 * requests and the reply count share mutex_, changed_ signals each change, and Stop sets
 * stopping_, wakes the waits and joins the threads.
 */
#include "seal_link_sim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

// The body must already end in two placeholder bytes: the CRC covers everything before them and
// overwrites them, low byte first.
void SetCrc(std::vector<uint8_t>& body) {
  uint16_t crc = Crc16Xmodem(body.data(), body.size() - 2);
  body[body.size() - 2] = uint8_t(crc);
  body[body.size() - 1] = uint8_t(crc >> 8);
}

}  // namespace

uint16_t Crc16Xmodem(const uint8_t* data, size_t count) {
  uint16_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc ^= uint16_t(data[i] << 8);
    // Bits shift out most significant first, and a set top bit folds in 0x1021; with count 0 the
    // result is 0.
    for (int bit = 0; bit < 8; ++bit) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::vector<uint8_t> MakeSealFrameBody(uint32_t receiver, uint32_t sender, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> body;
  Put32(body, receiver);
  Put32(body, sender);
  // The length counts the whole body: a 3-byte payload gives 4 + 4 + 2 + 3 + 2 = 15.
  Put16(body, uint16_t(payload.size() + 12));
  body.insert(body.end(), payload.begin(), payload.end());
  Put16(body, 0);
  SetCrc(body);
  return body;
}

std::vector<uint8_t> EncodeSealFrame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> wire{0xC0};
  for (uint8_t b : body) {
    // Each flag or escape byte in the body becomes 0x7D followed by the byte xor 0x20, so 0xC1
    // goes out as 0x7D 0xE1 and no flag appears inside a frame.
    if (b == 0x7D || b == 0xC0 || b == 0xC1) {
      wire.push_back(0x7D);
      wire.push_back(b ^ 0x20);
    } else {
      wire.push_back(b);
    }
  }
  wire.push_back(0xC1);
  return wire;
}

std::optional<std::vector<uint8_t>> SealFrameDecoder::Feed(uint8_t b) {
  // A start flag restarts decoding even inside a frame and drops the partial body, which
  // RestartInside relies on.
  if (b == 0xC0) {
    inFrame_ = true;
    escape_ = false;
    body_.clear();
    return std::nullopt;
  }
  // Bytes between frames, such as babble or garbage, are dropped.
  if (!inFrame_) return std::nullopt;
  if (b == 0xC1) {
    inFrame_ = false;
    return std::move(body_);
  }
  if (b == 0x7D) {
    escape_ = true;
    return std::nullopt;
  }
  // Flags are tested before the escape, so 0x7D followed by a flag still acts as that flag.
  body_.push_back(escape_ ? uint8_t(b ^ 0x20) : b);
  escape_ = false;
  return std::nullopt;
}

SealRequest ParseSealRequest(const std::vector<uint8_t>& body) {
  SealRequest r;
  // Too short for header and CRC: both checks stay false and both addresses stay 0.
  if (body.size() < 12) return r;
  r.receiver = Get32(body, 0);
  r.sender = Get32(body, 4);
  size_t length = size_t(body[8] | body[9] << 8);
  r.lengthOk = length == body.size();
  // Parses no further than the claimed length or the body, whichever is shorter. A length field of
  // 20 in an 18-byte body fails lengthOk, takes payload bytes 10 to 15, and reads the CRC from
  // bytes 16 and 17.
  size_t used = std::min(length, body.size());
  if (used >= 12) {
    r.payload.assign(body.begin() + 10, body.begin() + long(used) - 2);
    uint16_t crc = uint16_t(body[used - 2] | body[used - 1] << 8);
    r.crcOk = crc == Crc16Xmodem(body.data(), used - 2);
  }
  return r;
}

// One open transport: the pty or the current TCP connection.
struct SealLinkSimulator::Link {
  std::function<std::optional<uint8_t>(std::chrono::milliseconds)> readByte;
  std::function<void(const uint8_t*, size_t)> write;
  std::function<void(bool reset)> drop;  // ends the connection or hangs the line up
  bool dropped = false;
};

SealLinkSimulator::SealLinkSimulator() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
}

SealLinkSimulator::~SealLinkSimulator() {
  Stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void SealLinkSimulator::Stop() {
  // exchange lets only the first call stop; later calls, including the destructor's, return at
  // once.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);  // a held reply sees the stop
  }
  changed_.notify_all();
  char c = 1;
  // The wake pipe is never drained here, so the accept poll and every TCP byte poll keep returning
  // until their loops see stopping_.
  [[maybe_unused]] auto r = ::write(wake_[1], &c, 1);
  if (pty_) pty_->Wake();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void SealLinkSimulator::AddSeal(uint32_t serial, Handler handler) {
  // The default echoes the request payload; the wrapper's empty fault means queued faults still
  // apply to its replies.
  if (!handler) handler = [](const SealRequest& r) { return std::optional(r.payload); };
  AddSealHandler(serial, [handler = std::move(handler)](const SealRequest& r) -> std::optional<SealReply> {
    auto payload = handler(r);
    if (!payload) return std::nullopt;
    return SealReply{std::move(*payload), {}};
  });
}

void SealLinkSimulator::AddSealHandler(uint32_t serial, ReplyHandler handler) {
  std::lock_guard lock(mutex_);
  seals_.emplace_back(serial, std::move(handler));
}

void SealLinkSimulator::InjectFault(FaultSpec fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

std::vector<SealRequest> SealLinkSimulator::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool SealLinkSimulator::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool SealLinkSimulator::WaitForReplies(size_t count, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, until, [&] { return replies_ >= count; })) return false;
  }
  // A pty write is in the reader's input queue once it returns; over TCP the reply is the
  // reader's once its stack has acknowledged it, and until then it sits in our send queue.
  int unacknowledged = 0;
  // connection_ is read again on each pass, so a connection that ends stops the wait; without a
  // TCP connection it is -1 and the loop never runs.
  for (int c = connection_; c >= 0 && ::ioctl(c, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;
       c = connection_) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void SealLinkSimulator::HoldReplies() {
  std::lock_guard lock(mutex_);
  // Send checks this before building each frame, so every reply from now on waits.
  held_ = true;
}

void SealLinkSimulator::ReleaseReplies() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

void SealLinkSimulator::SendRaw(const std::vector<uint8_t>& bytes) {
  // Goes to both links when both are open; a failed send is ignored, and MSG_NOSIGNAL keeps a
  // closed peer from raising SIGPIPE.
  if (pty_) pty_->Write(bytes);
  int c = connection_;
  if (c >= 0) [[maybe_unused]] auto r = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string SealLinkSimulator::ServePty() {
  pty_ = std::make_unique<PseudoTerminal>();
  threads_.emplace_back([this] { RunPty(); });
  return pty_->Path();
}

void SealLinkSimulator::RunPty() {
  Link link;
  link.readByte = [this](std::chrono::milliseconds t) { return pty_->ReadByte(t); };
  link.write = [this](const uint8_t* b, size_t n) { pty_->Write(b, n); };
  link.drop = [this](bool) { pty_->Unplug(); };
  ServeLink(link);
}

void SealLinkSimulator::ServeTcp(const std::string& address) {
  const std::string where = "seal simulator cannot listen on " + address + " port 1418: ";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1418);
  // inet_pton leaves errno alone: its refusal has no system reason to give.
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error(where + "no IPv4 address in dotted decimal");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the fixed port be bound again while an earlier connection on it lingers in
  // TIME_WAIT.
  int yes = 1;
  if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0) {
    std::string why = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    throw std::runtime_error(where + why);
  }
  threads_.emplace_back([this] { RunTcp(); });
}

std::string SealLinkSimulator::ServeTcpOnFreeAddress() {
  // Tests run in parallel processes: each draws its own address from 127.64.0.0/10.
  uint32_t seed = uint32_t(::getpid()) * 2654435761u ^ uint32_t(reinterpret_cast<uintptr_t>(this));
  for (int attempt = 0; attempt < 64; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    // Keeps the 127.64 prefix plus 22 bits of the seed: bits 0x012345 give 0x7F412345, that is
    // 127.65.35.69.
    uint32_t host = 0x7F400000u | (seed >> 8 & 0x3FFFFF);
    if ((host & 0xFF) == 0 || (host & 0xFF) == 0xFF) continue;
    std::string address = std::to_string(host >> 24) + "." + std::to_string(host >> 16 & 0xFF) + "." +
                          std::to_string(host >> 8 & 0xFF) + "." + std::to_string(host & 0xFF);
    try {
      ServeTcp(address);
      return address;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("seal simulator found no free loopback address");
}

void SealLinkSimulator::RunTcp() {
  while (!stopping_) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) continue;
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Set before ServeLink runs, because ServeLink reads it to tell a TCP link from a pty.
    connection_ = c;
    ++connections_;
    Link link;
    link.readByte = [this, c](std::chrono::milliseconds t) -> std::optional<uint8_t> {
      pollfd q[2] = {{c, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(q, 2, int(t.count())) <= 0 || (q[1].revents & POLLIN)) return std::nullopt;
      uint8_t b;
      if (::recv(c, &b, 1, 0) != 1) return std::nullopt;
      return b;
    };
    link.write = [c](const uint8_t* b, size_t n) { [[maybe_unused]] auto r = ::send(c, b, n, MSG_NOSIGNAL); };
    bool closed = false;
    // closed records that a reset already closed c, so the close after ServeLink is skipped; an
    // orderly drop only shuts c down and leaves it to that close.
    link.drop = [c, &closed](bool reset) {
      if (!reset) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
      linger l{1, 0};  // closing now sends a reset, not an orderly end
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
      closed = true;
    };
    ServeLink(link);
    connection_ = -1;
    if (!closed) ::close(c);
  }
}

// Reads frames until the link ends; a pty link ends only when the simulator stops.
void SealLinkSimulator::ServeLink(Link& link) {
  SealFrameDecoder decoder;
  uint32_t babble = 0;
  auto lastBabble = std::chrono::steady_clock::now();
  bool isTcp = connection_ >= 0;
  while (!stopping_ && !link.dropped) {
    // While babbling, the read time-out equals the period, so a noise byte can go out on time even
    // when the reader is silent.
    auto wait = std::chrono::milliseconds(babble ? babble : 50);
    auto b = link.readByte(wait);
    if (babble && std::chrono::steady_clock::now() - lastBabble >= std::chrono::milliseconds(babble)) {
      static const uint8_t noise[] = {0x55};
      link.write(noise, 1);
      lastBabble = std::chrono::steady_clock::now();
    }
    if (!b) {
      // A TCP peer that closed shows as readable with nothing to read.
      if (isTcp) {
        pollfd q{connection_, POLLIN, 0};
        uint8_t scrap;
        // Readable yet peeking nothing, or an error, means the peer is gone; returning lets RunTcp
        // accept the next connection.
        if (::poll(&q, 1, 0) > 0 && ::recv(connection_, &scrap, 1, MSG_PEEK) <= 0) return;
      }
      continue;
    }
    auto body = decoder.Feed(*b);
    if (!body) continue;
    SealRequest request = ParseSealRequest(*body);
    {
      std::lock_guard lock(mutex_);
      // Every decoded frame is recorded, bad or foreign ones too, before the checks below.
      requests_.push_back(request);
    }
    changed_.notify_all();
    if (!request.crcOk || !request.lengthOk || request.sender != SimReaderAddress) continue;
    // Only a valid request from the reader reaches here, so babble lasts until such a request; its
    // answers then set the period again or reset it to 0.
    babble = Answer(link, request);
  }
}

// Each seal addressed answers in turn; returns the babble period a fault asked for.
uint32_t SealLinkSimulator::Answer(Link& link, const SealRequest& request) {
  std::vector<std::pair<uint32_t, ReplyHandler>> seals;
  {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, so no handler runs while mutex_ is held.
    seals = seals_;
  }
  uint32_t babble = 0;
  for (auto& [serial, handler] : seals) {
    // Receiver 0 reaches every seal, and each one sends its own frame.
    if (request.receiver != 0 && request.receiver != serial) continue;
    auto reply = handler(request);
    if (!reply) continue;
    FaultSpec fault = reply->fault;
    // Only a reply without a fault of its own takes a queued fault, and each queued fault is used
    // once.
    if (fault.fault == LinkFault::None) {
      std::lock_guard lock(mutex_);
      if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
      }
    }
    if (fault.fault == LinkFault::Babble) babble = std::max<uint32_t>(fault.param, 1);
    Send(link, serial, reply->payload, fault);
  }
  return babble;
}

void SealLinkSimulator::Send(Link& link, uint32_t serial, const std::vector<uint8_t>& payload, FaultSpec fault) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !held_ || stopping_; });
  }
  auto pause = [this](uint32_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  uint32_t receiver = SimReaderAddress, sender = serial;
  // Addresses change before the body is built, so the CRC still matches.
  if (fault.fault == LinkFault::ForeignSender) sender = fault.param;
  if (fault.fault == LinkFault::ForeignReceiver) receiver = fault.param;
  std::vector<uint8_t> body = MakeSealFrameBody(receiver, sender, payload);
  switch (fault.fault) {
    case LinkFault::WrongCrc:
      body[body.size() - 2] ^= 0x01;
      break;
    case LinkFault::WrongLength: {
      // param is read as signed: param 0xFFFFFFFE on a 15-byte body writes length 13, and the CRC
      // is recomputed so only the length is wrong.
      uint16_t length = uint16_t(body.size() + int32_t(fault.param));
      body[8] = uint8_t(length);
      body[9] = uint8_t(length >> 8);
      SetCrc(body);
      break;
    }
    case LinkFault::OversizeBody:
      body.resize(151, 0x11);
      break;
    case LinkFault::Silence:
    case LinkFault::Babble:
      return;
    case LinkFault::CloseConnection:
    case LinkFault::ResetConnection:
      link.drop(fault.fault == LinkFault::ResetConnection);
      link.dropped = true;
      return;
    case LinkFault::Late:
      pause(fault.param);
      break;
    default:
      break;
  }
  std::vector<uint8_t> wire = EncodeSealFrame(body);
  if (fault.fault == LinkFault::GarbageBefore) {
    std::vector<uint8_t> noise;
    // Bytes 0x30 to 0x6F, none of them a flag or escape; param 0 still gives one byte.
    for (uint32_t i = 0; i < std::max<uint32_t>(fault.param, 1); ++i) noise.push_back(uint8_t(0x30 + i % 64));
    wire.insert(wire.begin(), noise.begin(), noise.end());
  }
  if (fault.fault == LinkFault::RestartInside) {
    // A start flag and three bytes, which the real frame's own start flag then discards.
    std::vector<uint8_t> broken{0xC0, 0x12, 0x34, 0x56};
    wire.insert(wire.begin(), broken.begin(), broken.end());
  }
  if (fault.fault == LinkFault::Trickle) {
    for (uint8_t b : wire) {
      if (stopping_) return;
      link.write(&b, 1);
      pause(fault.param);
    }
    Sent();
    return;
  }
  link.write(wire.data(), wire.size());
  Sent();
  if (fault.fault == LinkFault::LateDuplicate) {
    pause(fault.param);
    link.write(wire.data(), wire.size());
    Sent();
  }
}

void SealLinkSimulator::Sent() {
  {
    std::lock_guard lock(mutex_);
    ++replies_;
  }
  changed_.notify_all();
}

}  // namespace sim
