// A network receipt printer on loopback: what the agent's raw queues, the status poller, the
// benchmarks and the demo print to on a machine without a printer.
//
// It behaves like an Epson TM-series printer on its raw TCP port (9100 on a real one): every
// connection is one job, stored byte for byte as job-000001.bin, job-000002.bin, ... in the
// jobs folder, numbered in the order the connections close. The real-time status request
// DLE EOT n (10 04 n, n = 1..4) is answered at once on the connection it came on, with the
// status byte of the printer's current state, wherever it appears in the stream (as the TM
// printers do: real-time commands are taken out of the receive buffer before anything is
// printed). A connection that carried only status requests, or nothing, is not a job.
//
// The state is changed from code (set_state) or over a line-based control port on loopback.
// In the state "off" the printer port is closed, so a client sees a refused connection, and it
// is opened again on the same port when the printer is turned back on.
//
// Threads: one network thread (started by Start, joined by Stop) serves every connection with
// poll(); any thread may call the public methods. on_job runs on the network thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edge::printersim {

enum class PrinterState {
  kReady,
  kPaperNearEnd,
  kPaperOut,
  kCoverOpen,
  kOffline,
  kCutterError,
  kOff,  // powered off: the port refuses connections
};

// "ready", "paper_near_end", "paper_out", "cover_open", "offline", "cutter_error", "off".
[[nodiscard]] std::string_view StateName(PrinterState s);
[[nodiscard]] std::optional<PrinterState> ParseState(std::string_view name);
// Every state, in the order above (for help texts and tables).
[[nodiscard]] const std::vector<PrinterState>& AllStates();

// The byte a printer in state `s` answers to DLE EOT n, for n = 1..4 (0 for any other n).
[[nodiscard]] uint8_t StatusByte(PrinterState s, int n);

// The readable text of a job's bytes, for logs: printable text as it would print, cuts, feeds,
// drawer pulses and images as markers, unknown commands as hex ("<1B 7A>"). UTF-8 out.
[[nodiscard]] std::string RenderJob(std::string_view bytes);

// The file name of job `number` ("job-000001.bin").
[[nodiscard]] std::string JobFileName(int number);

struct Job {
  int number = 0;
  std::string path;   // the stored file
  std::string bytes;  // its content
};

struct Options {
  // Where jobs are stored; created (with its parents) when missing. Job numbers continue after
  // the highest job file already there, so a restarted printer never overwrites one.
  std::string jobs_dir;
  // The printer port on 127.0.0.1; 0 takes any free port.
  int port = 0;
  PrinterState state = PrinterState::kReady;
  // Never answer status requests (many printers, and most USB-to-network adapters, never do).
  bool mute_status = false;
  // A connection silent this long counts as closed (a client that died without closing).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
  // The control port on 127.0.0.1: empty for none, 0 for any free port.
  std::optional<int> control_port;
  // Called on the network thread after each job is stored.
  std::function<void(const Job&)> on_job;
};

class PrinterSim {
 public:
  [[nodiscard]] static Result<std::unique_ptr<PrinterSim>> Start(Options opts);
  ~PrinterSim();
  PrinterSim(const PrinterSim&) = delete;
  PrinterSim& operator=(const PrinterSim&) = delete;

  // The printer port (kept while the printer is off).
  [[nodiscard]] int port() const;
  // The control port; 0 when there is none.
  [[nodiscard]] int control_port() const;
  [[nodiscard]] const std::string& jobs_dir() const;

  // Changes the state. Leaving "off" opens the printer port again on the same number, which
  // fails if another program took it meanwhile (the printer then stays off).
  [[nodiscard]] Status set_state(PrinterState s);
  [[nodiscard]] PrinterState state() const;
  void set_mute(bool mute);
  [[nodiscard]] bool muted() const;

  // Jobs stored since Start, and their files in the order they were stored.
  [[nodiscard]] int job_count() const;
  [[nodiscard]] std::vector<std::string> job_files() const;
  // Waits until at least `n` jobs are stored; false when `timeout` passes first.
  [[nodiscard]] bool wait_for_jobs(int n, std::chrono::milliseconds timeout) const;

  // Closes every port and joins the network thread. Connections still open are dropped
  // without storing a job, as a printer switched off mid-job loses it. Idempotent.
  void Stop();

 private:
  struct Loop;
  explicit PrinterSim(Options opts);

  Options opts_;
  std::unique_ptr<Loop> loop_;

  mutable std::mutex mu_;
  mutable std::condition_variable jobsCv_;
  std::vector<std::string> jobFiles_;  // guarded by mu_
};

}  // namespace edge::printersim
