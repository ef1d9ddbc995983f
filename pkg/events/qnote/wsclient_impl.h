// What the two halves of WsClient share: the stream and the io task that carries its reads and
// writes. Only wsclient_*.cpp include it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/concurrent/context.h"
#include "pkg/events/qnote/wsclient.h"

namespace qorsa::qnote::internal {

struct WsClient::Impl {
  boost::asio::io_context io;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  // Asio's own socket and TLS stream, without Beast's timed stream and write-coalescing layers:
  // the deadlines are the caller's, and the layers only added templates to compile.
  boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ws{io, tls};
  std::atomic<int> fd{-1};
  std::mutex mu;  // orders a Shutdown against the dial's start and the reads; guards what follows
  std::condition_variable changed;  // a frame, a read error or a Shutdown came
  bool shut = false;  // a Shutdown came, maybe before the socket had its fd
  concurrent::CancelFunc cancelDial;  // ends the TCP connect under way
  std::deque<std::string> frames;  // read ahead, not taken yet
  std::optional<std::string> readErr;  // what ended the reads, after the frames
  bool reading = false;  // the io task has a read under way or posted
  const std::function<bool(std::string&)>* sink = nullptr;  // Feed's take while it waits
  bool taking = false;  // the io task is in sink
  bool refused = false;  // sink returned false
  boost::beast::flat_buffer readBuf;  // the io task's only
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread ioTask;

  // On the io task: reads frames into the queue until it is full or a read fails.
  void ReadAhead();

  // Runs op on the io task, which a successful Dial started, and waits for its completion.
  template <class Op>
  std::pair<boost::beast::error_code, size_t> OnIo(Op op) {
    std::promise<std::pair<boost::beast::error_code, size_t>> done;
    boost::asio::post(io, [&] { op([&](boost::beast::error_code ec, size_t n) { done.set_value({ec, n}); }); });
    return done.get_future().get();
  }
};

}  // namespace qorsa::qnote::internal
