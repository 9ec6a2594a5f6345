// The transport's wire format beside the parser: the body type that request bodies are read into
// (its room taken from a budget as it grows), the check of a Host value, the bytes of a reply's head
// (status line, header fields, framing) and the service's Request built from a parsed request
// message. Internal to the transport.
//
// Thread-safety: pure functions of their arguments; a ChargedBody is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>  // before Asio, whose coroutine header lacks it

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include "server/http_message.h"

namespace trel::web {

// What a request body's growth is taken from (the bound on bodies held at once).
class BodyBudget {
 public:
  // Takes `bytes` more; false (and nothing taken) when they do not fit.
  virtual bool grow(std::size_t bytes) = 0;

 protected:
  ~BodyBudget() = default;
};

// A request body read into a string whose room is taken from the body's budget as the bytes arrive:
// the room taken is the string's whole capacity (what the body really holds, however small its
// chunks), and it grows only with what has arrived (at most doubling, and never past the length
// the head announces), never by that length alone. (While one grows, its old room is held too for
// the copy: a loop grows one body at a time, so this passes the bound by little, and briefly.) A growth that the budget refuses ends the
// parse with asio::error::no_buffer_space.
struct ChargedBody {
  struct value_type {
    std::string text;
    BodyBudget* budget = nullptr;  // null: nothing is taken
  };

  static std::uint64_t size(const value_type& body) { return body.text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      length_ = length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t extra = boost::asio::buffer_size(buffers);
      if (!make_room(body_.text.size() + extra)) {
        ec = boost::asio::error::no_buffer_space;
        return 0;
      }
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        body_.text.append(static_cast<const char*>((*it).data()), (*it).size());
      }
      ec = {};
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    // The first room a body takes, unless its announced length is smaller.
    static constexpr std::size_t kFirstRoom = 16 * 1024;

    // Grows the text's room to hold `needed` bytes, taking the growth from the budget first.
    bool make_room(std::size_t needed) {
      std::string& text = body_.text;
      if (needed <= text.capacity()) return true;
      // The room on the heap; a short text lives in the string itself.
      const std::size_t held = text.capacity() > std::string().capacity() ? text.capacity() : 0;
      std::size_t room = std::max({needed, 2 * held, kFirstRoom});
      if (length_ && *length_ < room) room = std::max<std::size_t>(needed, static_cast<std::size_t>(*length_));
      if (body_.budget && !body_.budget->grow(room - held)) return false;
      // A fresh string of exactly that room (reserve() on the old one may double it instead).
      std::string bigger;
      bigger.reserve(room);
      bigger.append(text);
      text.swap(bigger);
      return true;
    }

    value_type& body_;
    boost::optional<std::uint64_t> length_;
  };
};

// True for a valid Host field value: empty, or a host (a name, an IPv4 address or a bracketed IP
// literal) with an optional ":port" of digits.
bool valid_host(std::string_view value);

// The head of the reply for a request of HTTP/1.`version % 10` (10 or 11), written into `out` (what
// it held is replaced, its room reused): status line, the reply's header fields (framing fields and
// fields that would break the head left out), Content-Length of response.content() unless the
// status has no body, "Connection: close" unless `keep` (and "Connection: keep-alive" for a kept
// HTTP/1.0 connection), and the blank line. The body goes after it as it is (sends_body()).
void serialize_head(const Response& response, unsigned version, bool keep, std::string& out);
// Whether response.content() follows the head: not for HEAD (`head`) nor a status without a body.
bool sends_body(const Response& response, bool head);

// Whether the connection stays open after the reply to `head`: never when any Connection field
// holds "close" (whatever else they hold), else always for HTTP/1.1 and for HTTP/1.0 only with
// "keep-alive".
bool keeps_alive(const boost::beast::http::request_header<>& head);

// The service's request of a parsed message: method, target, decoded path and query arguments,
// header fields, the body (moved out of `message`), and a URL-encoded form's fields as arguments.
Request build_request(boost::beast::http::request<ChargedBody>&& message);

}  // namespace trel::web
