// The user's web hooks: the list and its file "hooks" in the data directory, the chat-style
// messages they receive and the posting.
//
// Posting never runs on the caller's task: Manager::Post and PostMessage queue the message with
// the hooks registered at that moment, and one worker task of the manager posts the queue in
// order, hook after hook, each post bounded by the client's time limit. A hook that hangs or
// fails therefore costs its caller nothing; failures are only logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::hook {

// The sender name of every message.
inline constexpr std::string_view SenderName = "Qorsacloud Command-line Tool";

enum class BlockType { Section, Divider, Header };
enum class TextType { PlainText, Markdown };

// JSON: {"type":"plain_text"|"mrkdwn","text":...}
struct TextObject {
  TextType Type = TextType::PlainText;
  std::string Text;
};

// JSON: {"type":...,"text":{...},"fields":[...]}; "text" left out when absent, "fields" when
// empty (a divider is its "type" alone).
struct Block {
  BlockType Type = BlockType::Section;
  std::optional<TextObject> Text;
  std::vector<TextObject> Fields;
};

// JSON: {"title":...,"value":...,"short":false}
struct AttachmentField {
  std::string Title;
  std::string Value;
  bool Short = false;
};

// JSON: {"color":"#rrggbb","fields":[...]} ("fields" always written).
struct Attachment {
  std::string Color;
  std::vector<AttachmentField> Fields;
};

// JSON: {"username":...,"text":...,"blocks":[...],"attachments":[...]}, the two lists left out
// when empty.
struct Message {
  std::string Username;
  std::string Text;
  std::vector<Block> Blocks;
  std::vector<Attachment> Attachments;

  void AppendDivider();
  void AppendHeader(std::string text);
  void AppendSection(const TextObject& text, std::vector<TextObject> fields);
  void AppendAttachment(std::string color, std::vector<AttachmentField> fields);

  // Compact JSON; <, > and & written as \u003c, \u003e and \u0026.
  std::string JSON() const;
};

// The message for a plain text: our sender name, the text, and one plain-text section with it.
Message PlainMessage(std::string_view text);

// How hooks are reached.
struct ClientOptions {
  // Bounds the connection and the whole request of one post.
  std::chrono::milliseconds Timeout{10'000};
  // Proxy address as libcurl reads it; empty means no proxy (also none from the environment).
  std::string Proxy;
  // When set, the proxy for each post's address instead of Proxy; a Manager's posts always have
  // the one it was built with.
  std::shared_ptr<const httputil::ProxyChoice> Proxies;
  // At most this much of a response body is read; the rest is not waited for.
  std::size_t MaxResponseBytes = 64 * 1024;
};

// "Invalid hook" unless the address, trimmed of white space, is an absolute http:// or https://
// address with a host and the method is "POST", "GET" or empty.
Error ValidateHook(std::string_view url, std::string_view method);

// One registered hook. File form: {"Method":...,"Url":...,"ExpectedStatusCode":...}.
struct Webhook {
  std::string Method;  // empty posts as GET
  std::string Url;
  int64_t ExpectedStatusCode = 200;

  // Post one message now, on the calling task. Only an http or https address is requested; a
  // status other than ExpectedStatusCode gives "Invalid status code for webhook[<status>] <body>",
  // a transport failure "<method> "<scheme://host[:port]>": <reason>".
  Error Post(std::string_view text, const ClientOptions& options = {}) const;
  Error PostMessage(const Message& message, const ClientOptions& options = {}) const;
};

class Manager {
 public:
  // Every post goes through the proxy that proxies chooses for its address.
  Manager(std::shared_ptr<const httputil::ProxyChoice> proxies, ClientOptions options);
  // Stops the worker; what is still queued is dropped, a post in flight is abandoned within the
  // time limit.
  virtual ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces any hook with this address by a new one at the end, expecting 200.
  void Add(std::string_view url, std::string_view method);
  // Removes the first hook with exactly this address; "Not found" when there is none.
  Error Remove(std::string_view url);
  // The addresses in list order.
  std::vector<std::string> List() const;

  // Queue the plain message for text, or the given message, for every hook registered now.
  virtual void Post(const std::string& text);
  virtual void PostMessage(const Message& message);
  // Waits until everything queued before the call has been posted, or the limit has passed;
  // true when the queue was worked off.
  bool Flush(std::chrono::milliseconds limit);

  // Writes the hooks file (one-blank indent, "[]" for none, mode 0600).
  Error Save(fsenv::Env& env, const localpath::LPath& path) const;
  // Replaces the list with the file's content. The open error comes back unchanged (a missing
  // file is the not-exist error); on any error the list stays as it was.
  Error Load(fsenv::Env& env, const localpath::LPath& path);
  // Empties the list and leaves an empty file.
  Error Reset(fsenv::Env& env, const localpath::LPath& path);

 protected:
  // For the fakes that replace the posts: what they leave to the manager goes direct.
  Manager();

 private:
  struct Job {
    std::string Body;
    std::vector<Webhook> Hooks;
  };
  void Enqueue(const Message& message);
  void Work(std::stop_token stop);

  const ClientOptions options_;

  mutable std::shared_mutex mu_;
  std::vector<Webhook> hooks_;

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Job> queue_;
  uint64_t queued_ = 0;  // jobs ever queued
  uint64_t done_ = 0;    // jobs finished (posted or dropped)
  std::jthread worker_;  // started with the first job
};

}  // namespace qorsa::hook
