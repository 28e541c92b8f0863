// The desktop worker run as the agent runs it, under Wine, which registers no UI Automation
// client: the worker answers that at its start as it must (one line naming the failure on
// standard error, exit status 1, no request read), rather than dying without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ql_core/file.h"
#include "ql_core/pipe_stream.h"
#include "ql_core/process.h"
#include "ql_core/uuid.h"

#include "under_wine.h"

namespace desktop_worker_e2e {

namespace asio = boost::asio;

// The worker's end is the event waited on; its streams must then end too, or the agent, which
// reads them to their end, would never learn that it stopped. Each run is on a desktop of its
// own, whose shell the system starts for the worker's first window (as on a session's first
// worker): that shell must not get hold of the worker's streams.
TEST(WindowsDesktopWorker, WithoutAutomationItEndsAtStartSayingWhy) {
  if (!ql_test::under_wine()) GTEST_SKIP() << "a real Windows has a UI Automation client";
  for (const bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "not paired");
    ql_core::ProcessSpec spec;
    spec.program = ql_core::path_from_utf8(QL_AGENT_EXE);
    spec.args = {"desktop-worker"};
    if (paired) spec.args.push_back("--paired");
    spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
    spec.desktop = "winsta0\\ql-worker-" + ql_core::new_uuid_v4().substr(0, 8);
    auto child = ql_core::spawn(spec);
    ASSERT_TRUE(child) << child.error().message();
    asio::io_context io;
    ql_core::PipeStream in(io, child->take_stdin().release()), out(io, child->take_stdout().release()),
        err(io, child->take_stderr().release());
    std::string said, logged;
    int ended = 0;
    // A request is there to be read: the worker must not answer it.
    asio::async_write(in, asio::buffer(std::string_view("{\"id\":1,\"op\":\"hello\"}\n")), [&](auto, auto) { in.close(); });
    asio::async_read(out, asio::dynamic_buffer(said), [&](auto, auto) { ++ended; });
    asio::async_read(err, asio::dynamic_buffer(logged), [&](auto, auto) { ++ended; });
    EXPECT_EQ(child->wait(), 1);
    // What it wrote is in the pipes; their end comes with the last holder of their other end.
    io.run_for(std::chrono::seconds(60));
    EXPECT_EQ(ended, 2) << "the worker's streams outlive it";
    // Reads still waiting end here, with what they had.
    out.close();
    err.close();
    io.restart();
    io.run();
    EXPECT_EQ(said, "");
    // Wine has no text for the code: the code alone stands for it.
    EXPECT_EQ(logged, "desktop worker: 0x80040154\n");
  }
}

}  // namespace desktop_worker_e2e
