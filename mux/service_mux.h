// Many service streams over one secure connection. The ServiceMux holds what its streams
// share: the transport, the table of open streams, the memory of closed ids, the byte
// budgets of undelivered data, the limiter of background resets, the reader task that
// routes every inbound frame, and the queue of streams the peer opened. A ServiceStream
// is one stream's handle: receive, finish, send one packet, read its status.
//
// The stream-table lock and the closed-streams lock are never held together. A handle
// dropped while its stream is live forgets the stream and resets it in the background.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mux/service_tables.h"
#include "mux/service_transport.h"

namespace korvik::mux {

inline constexpr std::size_t MAX_SERVICE_STREAMS = 256;
inline constexpr std::size_t MAX_INCOMING_STREAMS = 128;
inline constexpr std::size_t STREAM_DELIVERY_QUEUE = 32'768;
inline constexpr std::size_t MIN_DELIVERY_CHARGE = 1024;
inline constexpr std::size_t RESET_TASKS = 64;

// One byte per stream.
inline constexpr std::uint8_t LOCAL_DONE = 0x01;
inline constexpr std::uint8_t REMOTE_DONE = 0x02;
// Closed by force, or its handle released.
inline constexpr std::uint8_t ABORTED = 0x04;
using FinishFlags = std::atomic<std::uint8_t>;

// The FIN state of each lane: `expected` lanes must each see the peer's FIN (none: its
// first FIN finishes it); `finishing` stops further data once a finish began.
struct LaneFins {
  std::atomic<std::uint8_t> expected{0};
  std::atomic<std::uint8_t> sent{0};
  std::atomic<std::uint8_t> received{0};
  std::atomic<bool> finishing{false};
  static std::shared_ptr<LaneFins> make(ServiceKind kind);
};

struct StreamStatus {
  enum Kind : std::uint8_t { Open, Reset, Failed, GenerationChanged };
  Kind kind = Open;
  std::string reason;            // Reset, Failed
  std::uint64_t generation = 0;  // GenerationChanged
};

// One chunk of the peer's data; its budget charges go back when it is dropped.
struct StreamDelivery {
  ByteBudgets::Charges charges;
  std::vector<std::uint8_t> payload;
  std::uint64_t sequence = 0;
  Lane lane = Lane::Interactive;
  bool fin = false;  // the peer has finished with this chunk
};

struct ResetLimiter {
  Duration window = std::chrono::seconds(2);
  async::Semaphore permits{RESET_TASKS};
  std::atomic<bool> failed{false};
};

using StatusPublisher = std::shared_ptr<async::watch::Sender<StreamStatus>>;

struct StreamEntry {
  std::optional<std::uint64_t> generation;
  async::mpsc::Sender<StreamDelivery> delivery;
  StatusPublisher status;
  std::shared_ptr<FinishFlags> finish;
  std::shared_ptr<LaneFins> fins;
  ServiceKind kind = ServiceKind::MuxControl;
};
using StreamTable = std::unordered_map<std::uint64_t, StreamEntry>;
using SharedTable = std::shared_ptr<async::Mutex<StreamTable>>;
using SharedClosed = std::shared_ptr<async::Mutex<ClosedStreams>>;

// Retired by force: every lane done both ways, flags 0x07, the status published.
void mark_retired(StreamEntry& entry, StreamStatus status);

// What a stream's handle and an open in progress hold of the multiplexer and the stream.
struct StreamRecords {
  std::optional<std::uint64_t> generation;
  std::shared_ptr<ServiceTransport> transport;
  SharedTable streams;
  SharedClosed closed;
  std::shared_ptr<ResetLimiter> limiter;
  StatusPublisher status;
  std::shared_ptr<FinishFlags> finish;
  std::uint64_t id = 0;
  ServiceKind kind = ServiceKind::MuxControl;
};

class ServiceStream : public std::enable_shared_from_this<ServiceStream> {
 public:
  struct Parts {
    StreamRecords records;
    std::shared_ptr<LaneFins> fins;
    async::mpsc::Receiver<StreamDelivery> delivery;
  };
  static std::shared_ptr<ServiceStream> make(Parts parts);
  // Released while live from this side: forgets the stream and resets it.
  ~ServiceStream();
  ServiceStream(const ServiceStream&) = delete;
  ServiceStream& operator=(const ServiceStream&) = delete;

  std::uint64_t id() const { return id_; }
  ServiceKind kind() const { return kind_; }
  Lane lane() const { return lane_; }
  std::optional<std::uint64_t> generation() const { return generation_; }
  std::uint8_t finish_flags() const { return finish_->load(); }
  const LaneFins& lane_fins() const { return *fins_; }

  // The next chunk, nullopt at the end of the stream.
  async::Task<std::expected<std::optional<StreamDelivery>, ServiceError>> recv();
  // The chunk recv would give at once, when one already waits and nothing else is due
  // (no end, failure or status change); none otherwise, and recv tells the rest.
  std::optional<StreamDelivery> try_recv();
  // FIN once on each lane of the stream; may be called again after a failure.
  async::Task<std::expected<void, ServiceError>> finish();
  // One data frame on `lane` under the lane's send lock.
  async::Task<std::expected<void, ServiceError>> send(Lane lane, std::vector<std::uint8_t> bytes);
  std::optional<ServiceError> status_error() const;

 private:
  explicit ServiceStream(Parts parts);
  static async::Task<std::expected<std::optional<StreamDelivery>, ServiceError>> recv_on(
      std::shared_ptr<ServiceStream> self);
  static async::Task<std::expected<void, ServiceError>> finish_on(
      std::shared_ptr<ServiceStream> self);
  static async::Task<std::expected<void, ServiceError>> send_on(std::shared_ptr<ServiceStream> self,
                                                                Lane lane,
                                                                std::vector<std::uint8_t> bytes);

  struct ReceiveState {
    async::mpsc::Receiver<StreamDelivery> delivery;
    async::watch::Receiver<StreamStatus> status;
    bool ended = false;
  };
  static std::optional<StreamDelivery> take_waiting(ReceiveState& state);
  static void note_fin(ServiceStream& self, ReceiveState& state);

  std::optional<std::uint64_t> generation_;
  std::shared_ptr<ServiceTransport> transport_;
  SharedTable streams_;
  SharedClosed closed_;
  std::shared_ptr<ResetLimiter> limiter_;
  StatusPublisher status_;
  std::shared_ptr<FinishFlags> finish_;
  std::shared_ptr<LaneFins> fins_;
  std::uint64_t id_ = 0;
  async::Mutex<ReceiveState> receive_;
  std::array<async::Mutex<>, 4> lane_locks_;
  Lane lane_ = Lane::Interactive;
  ServiceKind kind_ = ServiceKind::MuxControl;
};

struct IncomingStream {
  std::shared_ptr<ServiceStream> stream;
  std::map<std::string, std::string> metadata;
  ServiceKind service = ServiceKind::MuxControl;
};

class ServiceMux {
 public:
  // Starts the reader on the current runtime. Role 0: this side's ids are odd.
  static std::shared_ptr<ServiceMux> start(std::shared_ptr<ServiceTransport> transport,
                                           std::uint8_t role = 0);
  // Dropping the multiplexer stops its reader.
  ~ServiceMux();
  ServiceMux(const ServiceMux&) = delete;
  ServiceMux& operator=(const ServiceMux&) = delete;

  // Registers the stream, then sends its OPEN frame; the daemon's answer is the
  // caller's to read from the stream.
  async::Task<std::expected<std::shared_ptr<ServiceStream>, ServiceError>> open(
      ServiceKind kind, std::map<std::string, std::string> metadata = {});
  // Stops the reader and waits for it; a second call returns at once.
  async::Task<void> shutdown();

  // Why the reader stopped; nothing while it runs.
  std::optional<std::string> stop_text() const { return stop_text_.borrow(); }
  async::watch::Receiver<std::optional<std::string>> stop_watch() const { return stop_text_; }
  std::size_t incoming_waiting() const { return incoming_.size(); }
  // For tests: the table and the closed ids, under their locks.
  const SharedTable& streams() const { return streams_; }
  const SharedClosed& closed() const { return closed_; }
  const std::shared_ptr<ResetLimiter>& reset_limiter() const { return limiter_; }
  const std::shared_ptr<ByteBudgets>& budgets() const { return budgets_; }

  // Schedules one RESET in the background under the limiter; with the stream's flags
  // it is skipped once the stream is found finished. A 65th at once closes the
  // connection instead, once.
  struct FinishCheck {
    std::shared_ptr<FinishFlags> flags;
    ServiceKind kind = ServiceKind::MuxControl;
  };
  static void spawn_task(std::shared_ptr<ResetLimiter> limiter,
                         std::shared_ptr<ServiceTransport> transport,
                         std::optional<std::uint64_t> generation, Lane lane, std::uint64_t id,
                         std::optional<FinishCheck> check);

  // Undoes a registration whose OPEN did not go out: reset, recorded, removed, RESET
  // scheduled.
  using ArmedOpen = StreamRecords;
  static async::Task<void> abort_open(ArmedOpen open, std::string reason);

 private:
  ServiceMux() = default;

  std::shared_ptr<ServiceTransport> transport_;
  SharedTable streams_;
  SharedClosed closed_;
  async::watch::Receiver<std::uint64_t> generation_;
  async::watch::Receiver<std::optional<std::string>> stop_text_;
  async::watch::Sender<bool> stop_;
  std::mutex reader_mu_;
  std::optional<async::JoinHandle<void>> reader_;
  std::shared_ptr<ResetLimiter> limiter_;
  async::mpsc::Receiver<IncomingStream> incoming_;
  std::shared_ptr<ByteBudgets> budgets_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace korvik::mux
