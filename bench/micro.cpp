#include "micro.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "actuation/actuation.h"
#include "actuation/device_exit.h"
#include "board/gpio.h"
#include "board/sim.h"
#include "identity/ip.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/diag.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt.h"
#include "messaging/report.h"
#include "rig.h"
#include "settings/settings.h"
#include "supervision/thread_main.h"

namespace bench {
namespace {

class Collect : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      MicroResult m;
      m.name = r.run_name.function_name;
      m.iterations = static_cast<long long>(r.iterations);
      if (r.error_occurred) {
        m.error = r.error_message;
      } else {
        m.cpu_ns = r.GetAdjustedCPUTime();
        m.real_ns = r.GetAdjustedRealTime();
        m.paced = m.name.find("one every") != std::string::npos;
      }
      results.push_back(m);
    }
  }
  std::vector<MicroResult> results;
};

// The unit's state as the program sets it up before its threads start.
void set_up(const TempDir& dir) {
  g_settings = Settings{};
  g_settings.base_dir = dir.path() + "/";
  g_settings.startup_pause_s = 0;
  g_settings.thermal_file = dir.file("thermal");
  g_settings.sim_trace = dir.file("trace.vcd");
  write_file(dir.file("thermal"), "45200\n");
  write_file(dir.file("version.conf"), "1.0.0\n");
  write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
  if (logconf_create() != 0 || logprject_Init() != 0) throw std::runtime_error("the log cannot be set up");
  if (wiringPiSetup() != 0) throw std::runtime_error("the simulated board cannot be set up");
  const ModelRow* model = nullptr;
  Device_File_Init(&model);
  if (model) actuation_start(*model);
  Device_Topics_Init();
  if (AppExit_pin_pwm != 101) throw std::runtime_error("car 0101 was not set up");
  ipaddr();
  gStart = time(nullptr) - 100;
}

}  // namespace

std::vector<MicroResult> run_micro(const std::vector<DriveCommand>& cycle) {
  TempDir dir{"rcunit-bench"};
  // The set-up says what it does on the standard output, where the table goes: send it to the
  // standard error meanwhile.
  fflush(stdout);
  int saved_stdout = dup(STDOUT_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  try {
    set_up(dir);
  } catch (...) {
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    throw;
  }
  fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  const std::string trace = g_settings.sim_trace;

  // A drive command from its payload to the pin. Without a command thread, handle_command applies
  // it on the calling thread: parsing, checks, log lines and the drive, one after the other.
  auto drive = [&cycle](benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
      const std::string& p = cycle[i].payload;
      handle_command(p.data(), static_cast<int>(p.size()));
      if (++i == cycle.size()) i = 0;
    }
  };
  benchmark::RegisterBenchmark("handle_command: parse and drive, trace on", [&](benchmark::State& state) {
    sim::trace_open(trace);
    drive(state);
  })->MeasureProcessCPUTime()->UseRealTime();
  benchmark::RegisterBenchmark("handle_command: parse and drive, trace off", [&](benchmark::State& state) {
    sim::trace_close();
    drive(state);
    sim::trace_open(trace);
  })->MeasureProcessCPUTime()->UseRealTime();
  // The same at the latency run's pace: between commands the caches and the core go cold, as they
  // do in a unit driven at a person's pace. The wall time is that of the call alone.
  auto paced = [&cycle](benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
      usleep(4000);
      const std::string& p = cycle[i].payload;
      auto t0 = std::chrono::steady_clock::now();
      handle_command(p.data(), static_cast<int>(p.size()));
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (++i == cycle.size()) i = 0;
    }
  };
  benchmark::RegisterBenchmark("handle_command: one every 4 ms, trace on", [&](benchmark::State& state) {
    sim::trace_open(trace);
    paced(state);
  })->MeasureProcessCPUTime()->UseManualTime()->Iterations(500);
  benchmark::RegisterBenchmark("handle_command: one every 4 ms, trace off", [&](benchmark::State& state) {
    sim::trace_close();
    paced(state);
    sim::trace_open(trace);
  })->MeasureProcessCPUTime()->UseManualTime()->Iterations(500);
  benchmark::RegisterBenchmark("report_text", [](benchmark::State& state) {
    for (auto _ : state) {
      char* text = report_text(12.3f, 0.5f);
      benchmark::DoNotOptimize(text);
      free(text);
    }
  })->MeasureProcessCPUTime()->UseRealTime();
  benchmark::RegisterBenchmark("my_zlog_debug: one line", [](benchmark::State& state) {
    int i = 0;
    for (auto _ : state) my_zlog_debug("valTemp:%d", ++i & 0xff);
  })->MeasureProcessCPUTime()->UseRealTime();

  // The time to gather one diagnostics answer on the simulated board, from the modules, /proc and
  // the log written by the rows above.
  auto gather = [](int lines) {
    return [lines](benchmark::State& state) {
      DiagAsk ask;
      ask.lines = lines;
      bool cut = false;
      for (auto _ : state) benchmark::DoNotOptimize(diag_answer(ask, cut));
    };
  };
  benchmark::RegisterBenchmark("diag_answer: every part, 50 log lines", gather(50))->MeasureProcessCPUTime()->UseRealTime();
  benchmark::RegisterBenchmark("diag_answer: every part, 500 log lines", gather(kTailMost))
      ->MeasureProcessCPUTime()
      ->UseRealTime();

  Collect collect;
  benchmark::RunSpecifiedBenchmarks(&collect);
  benchmark::ClearRegisteredBenchmarks();
  my_log_close();
  sim::reset();
  return collect.results;
}

}  // namespace bench
