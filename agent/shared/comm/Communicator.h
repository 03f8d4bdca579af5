#pragma once

// The command channel between the agent and the front end: reads one request
// at a time, checks it, writes the reply header, hands the payload to the
// command handler and closes the reply with the end marker. The same loop
// serves the socket connection, the in-process connection of offline runs and
// the front end's reading of snapshot files.
//
// Request: int command, int request value; then, for every command but 0, 2
// and 76, the payload size three times, the CRC-32 of the payload and the
// payload. Command 76 carries exactly one byte instead.
// Reply: long session start time, int command, long current time, int request
// value, the handler's answer and the eight-byte end marker.

#include <atomic>
#include <cstdint>
#include <memory>

#include <jni.h>

namespace mervolant {

class DataReader;
class DataWriter;
class ProfilingSession;

// _state of a communicator.
enum CommunicatorState : int {
  COMM_SESSION_STARTED = 1,  // the front end started a session (command 1)
  COMM_WAITING = 2,          // waiting for the front end (from construction)
  COMM_CLOSED = 3,
};

// Bytes written after every answer that went through a handler.
extern const unsigned char kRequestEndMarker[8];
constexpr int kRequestEndMarkerSize = 8;
// The width of the raw object ids this build writes (announced by command 2).
constexpr int kIdSize = static_cast<int>(sizeof(void*));
// Payloads above this size (all three copies agreeing) count as damage. The
// largest request is the settings request (command 1): two ints, the
// configuration text of at most 16 MiB, a string of at most 2 + 65535 bytes
// and a byte.
constexpr std::int32_t kMaxPayloadSize = 4 + 4 + 16 * 1024 * 1024 + 2 + 65535 + 1;
// Recovery after a damaged request skips input until a byte 1 that follows at
// least this many zero bytes.
constexpr int kRecoveryZeroBytes = 901;

// The payload size of a request from its three copies: s1 when it equals s2 or
// s3, else s2 when it equals s3. False when all three differ.
bool chooseRequestSize(std::int32_t s1, std::int32_t s2, std::int32_t s3, std::int32_t* size);

class Communicator {
 public:
  explicit Communicator(ProfilingSession* session);
  virtual ~Communicator();
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  // The request loop: true when it ended because of _stop or _closed, false
  // when a handler ended it.
  virtual bool run();
  // The common dispatcher; subclasses put their own commands in front of it.
  virtual bool handleCommand(int command);
  // Hands the writer's buffered bytes to its sink.
  virtual void flush();
  virtual void disconnect() = 0;
  // Makes the writer and reader of a connection; the runnable (or null) is
  // told the port of a socket transport.
  virtual bool connect(jobject runnable) = 0;

  // Reads and answers one request; false only when handleCommand was false.
  bool processRequest();
  // Runs the loop on a connection (one that connect made, or the one of a
  // running session), then disconnects; without a connection only
  // disconnects.
  void serveConnection(bool connected);

  int getState() const { return _state.load(std::memory_order_acquire); }
  // The size of the payload buffer that is held now.
  std::int32_t payloadCapacity() const { return _payloadCapacity; }
  void setState(int state) { _state.store(state, std::memory_order_release); }
  // Gives the communicator (and its writer, when it has one) the JNI
  // environment and context object of the thread that runs it.
  void setEnvironment(JNIEnv* env, jobject context);

  std::atomic<bool> _stop{false};
  std::atomic<bool> _kill{false};
  std::atomic<bool> _signal{false};
  std::atomic<bool> _closed{false};
  std::atomic<bool> _listenFailed{false};
  bool _acknowledge = true;
  std::atomic<int> _state{COMM_WAITING};
  JNIEnv* _env = nullptr;
  jobject _context = nullptr;
  DataWriter* _writer = nullptr;  // owned
  DataReader* _reader = nullptr;  // owned
  ProfilingSession* _session;     // not owned

 protected:
  // Replaces the owned writer and reader (deleting the old ones).
  void setStreams(DataWriter* writer, DataReader* reader);
  // The pause after a damaged request (one second on the session's timed wait).
  virtual void pauseAfterDamage();
  // Called before the first byte of each request is read.
  virtual void beginRequest() {}

 private:
  void writeReplyHeader(int command, std::int32_t requestValue);
  // Sizes, CRC, payload, handler and end marker of a framed request; false
  // only when the handler was false.
  bool processFramedRequest(int command, std::int32_t requestValue);
  // The pause, the acknowledge byte 1 and the recovery after damage.
  void reportDamage();
  // Reads the payload into the reusable buffer; false when it is damaged.
  bool readPayload(std::int32_t size, std::uint32_t crc);
  // Grows the payload buffer (keeping its first `kept` bytes) towards `size`;
  // false when the memory cannot be had.
  bool growPayload(std::int32_t kept, std::int32_t size);
  void releasePayload();
  void recover();
  // The rows of the heap part (3, 4, 24, 25, 51, 52, 107, 112).
  void handleHeapCommand(int command, DataWriter* w, DataReader* r);
  // The heap-dump part's rows (7, 13, 20, 21, 53, 78, 110).
  void handleHeapDumpCommand(int command, DataWriter* w, DataReader* r);

  std::unique_ptr<unsigned char[]> _payload;
  std::int32_t _payloadCapacity = 0;
};

// A Java byte[] answer: byte 1 and the raw bytes (no length), or byte 0 when a
// Java exception is pending (it is cleared), the array is null or its elements
// cannot be obtained. Deletes the array's local reference.
void writeJavaByteArray(DataWriter* writer, jbyteArray array);

// Reads int n and n bytes from the request into a new Java byte[] (a local
// reference), or null: a length that is not positive or larger than what
// remains of the payload, no JNI environment, or an array that cannot be
// allocated ("ERROR: could not allocate array").
jbyteArray readRequestByteArray(DataReader* reader, JNIEnv* env);

// Reads int n and n bytes from the request, passes them as a byte[] to the
// static method (signature "([B)[B") and, with writeResult, writes its answer
// with writeJavaByteArray. A length that is not positive, or larger than what
// remains of the payload, calls nothing (and answers byte 0 with writeResult).
void relayByteArrayRequest(DataReader* reader, DataWriter* writer, jclass clazz, jmethodID method,
                           bool writeResult);

} // namespace mervolant
