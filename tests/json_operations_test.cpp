// The JSON operations against a scripted transport: the requests they make byte for byte, what
// they print and where, what their completions receive, and what they refuse to send.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/message_records.hpp"
#include "support/scripted_transport.hpp"
#include "text/utf8.hpp"
#include "velmora/client.hpp"
#include "velmora/future.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::Diagnostics;
using test::makeRecord;
using test::Reply;
using test::ScriptedTransport;
using Start = std::function<void(Velmora&, ResultCompletion)>;
using Done = test::Completion<std::shared_ptr<Result>>;

// Text that breaks a body when pasted unescaped: quotation mark, reverse solidus, line break,
// tab, solidus and non-ASCII letters.
const std::string kAwkward = "say \"hi\" \\ to\nall\tof you / سلام é";

class JsonOperations : public ::testing::Test {
 protected:
  Done run(const Start& start) { return run(client, start); }
  Done run(Velmora& on, const Start& start) {
    const Done done = test::runOnce<std::shared_ptr<Result>>(
        transport, [&](ResultCompletion completion) { start(on, std::move(completion)); });
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.onCompletionThread);
    EXPECT_TRUE(done.afterTheCallReturned);
    return done;
  }

  // Runs one operation and returns the body it sent.
  json receivedJson(const Start& start) {
    run(start);
    const auto requests = transport.requests();
    if (requests.empty()) {
      ADD_FAILURE() << "nothing sent";
      return json();
    }
    return json::parse(requests.back().body);
  }

  ScriptedTransport transport;
  Diagnostics printed;
  Velmora client{"user", "pass", test::scriptedOptions(printed)};
};

struct Exchange {
  const char* name;
  Start start;
  const char* path;
  std::string body;
  std::size_t bytes;  // the body's length where it is known independently; 0: not checked
};

std::vector<Exchange> exchanges() {
  return {
      {"SendMessage",
       [](Velmora& c, ResultCompletion done) {
         c.SendMessage("3000", "hi", {"0912"}, "7", 0, std::move(done));
       },
       "/api/smsAPI/SendMessage",
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"Message\": \"hi\",\r\n    \"Mobiles\": "
       "[\"0912\"],\r\n    \"UserGroupID\": \"7\",\r\n    \"SendDateInTimeStamp\":0\n}",
       132},
      {"SendMessage, empty list and group, negative date",
       [](Velmora& c, ResultCompletion done) {
         c.SendMessage("3000", "hi", {}, "", -1, std::move(done));
       },
       "/api/smsAPI/SendMessage",
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"Message\": \"hi\",\r\n    \"Mobiles\": "
       "[],\r\n    \"UserGroupID\": \"\",\r\n    \"SendDateInTimeStamp\":-1\n}",
       0},
      {"SendCorrespondingMessage",
       [](Velmora& c, ResultCompletion done) {
         c.SendCorrespondingMessage("3000", {}, "7", std::move(done));
       },
       "/api/smsAPI/SendCorrespondingMessage",
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"RecipientsMessage\": [],\r\n    "
       "\"UserGroupID\": \"7\"\r\n\n}",
       86},
      {"SendMessageToPort",
       [](Velmora& c, ResultCompletion done) {
         c.SendMessageToPort("3000", 1, 2, "7", {}, std::move(done));
       },
       "/api/smsAPI/SendMessageToPort",
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"recievePortNumber\": 1,\r\n    "
       "\"sendPortNumber\": 2,\r\n    \"RecipientsMessage\": [],\r\n    \"UserGroupID\": "
       "\"7\"\r\n}",
       140},
      {"GroupMessageStatus",
       [](Velmora& c, ResultCompletion done) { c.GroupMessageStatus("42", std::move(done)); },
       "/api/smsAPI/GroupMessageStatus", "{\"GroupMessageId\": \"42\"}", 24},
      {"CorrespondingMessageStatus",
       [](Velmora& c, ResultCompletion done) {
         c.CorrespondingMessageStatus({"11", "22"}, std::move(done));
       },
       "/api/smsAPI/CorrespondingMessageStatus", "{\"messageId\": [\"11\",\"22\"]}", 0},
      {"GetGroupMessageId, empty",
       [](Velmora& c, ResultCompletion done) { c.GetGroupMessageId("", std::move(done)); },
       "/api/smsAPI/GetGroupMessageId", "{\"groupId\": \"\"}", 0},
      {"ReceiveMessages",
       [](Velmora& c, ResultCompletion done) {
         c.ReceiveMessages("3000", -1, 0, 2, std::move(done));
       },
       "/api/smsAPI/ReceiveMessages",
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"StartDate\": -1,\r\n    \"EndDate\": 0,\r\n    "
       "\"Page\": 2\n}",
       86},
      {"ReceiveMessages, extreme numbers",
       [](Velmora& c, ResultCompletion done) {
         c.ReceiveMessages("", std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max(), -10, std::move(done));
       },
       "/api/smsAPI/ReceiveMessages",
       "{\n    \"PhoneNumber\": \"\",\r\n    \"StartDate\": -9223372036854775808,\r\n    "
       "\"EndDate\": 9223372036854775807,\r\n    \"Page\": -10\n}",
       0},
      {"ShowWhiteList, empty",
       [](Velmora& c, ResultCompletion done) { c.ShowWhiteList({}, std::move(done)); },
       "/api/smsAPI/ShowWhiteList", "{\"MobilesList\": []}", 19},
      {"ShowWhiteList",
       [](Velmora& c, ResultCompletion done) {
         c.ShowWhiteList({"11", "22"}, std::move(done));
       },
       "/api/smsAPI/ShowWhiteList", "{\"MobilesList\": [\"11\",\"22\"]}", 0},
  };
}

TEST_F(JsonOperations, PostExactBodiesAndHandOverTheAnswer) {
  transport.answer(200, R"({"Code":2001,"Message":"own number","Result":{"ids":[1,2]}})");
  for (const Exchange& exchange : exchanges()) {
    SCOPED_TRACE(exchange.name);
    printed.clear();
    const std::size_t before = transport.requests().size();
    const Done done = run(exchange.start);

    const auto requests = transport.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const detail::HttpRequest& request = requests.back();
    EXPECT_EQ(request.url, std::string("https://rest.test") + exchange.path);
    EXPECT_EQ(request.headers, (std::vector<std::string>{"Content-Type: application/json",
                                                         "Authorization: Basic dXNlcjpwYXNz"}));
    EXPECT_EQ(request.body, exchange.body);
    if (exchange.bytes != 0) {
      EXPECT_EQ(request.body.size(), exchange.bytes);
    }
    EXPECT_TRUE(json::parse(request.body, nullptr, false).is_object()) << request.body;
    const auto lines = printed.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, exchange.body);
    EXPECT_EQ(lines[0].kind, DiagnosticKind::RequestBody);
    EXPECT_EQ("/api/smsAPI/" + lines[0].operation, exchange.path);

    ASSERT_NE(done.value, nullptr);
    EXPECT_FALSE(done.failure);
    EXPECT_EQ(done.value->Code(), ResultCode::OwnNumberError);
    EXPECT_EQ(done.value->Message(), "own number");
    EXPECT_EQ(done.value->Payload(), json::parse(R"({"ids":[1,2]})"));
  }
}

TEST_F(JsonOperations, CreditAndPricesPostNoBodyAndPrintNoBody) {
  const Start credit = [](Velmora& c, ResultCompletion done) { c.GetCredit(std::move(done)); };
  const Start prices = [](Velmora& c, ResultCompletion done) { c.GetPrices(std::move(done)); };
  transport.answer(200, R"({"Code":0,"Result":12.5})");

  ASSERT_NE(run(credit).value, nullptr);
  ASSERT_EQ(printed.all().size(), 1u);
  EXPECT_EQ(printed.all()[0].text, "I AM BACK");
  EXPECT_EQ(printed.all()[0].operation, "GetCredit");
  printed.clear();
  const Done pricesDone = run(prices);
  ASSERT_NE(pricesDone.value, nullptr);
  EXPECT_EQ(pricesDone.value->Payload(), json(12.5));
  EXPECT_TRUE(printed.all().empty());

  const auto requests = transport.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://rest.test/api/smsAPI/GetCredit");
  EXPECT_EQ(requests[1].url, "https://rest.test/api/smsAPI/GetPrices");
  for (const auto& request : requests) {
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.headers.size(), 2u);
  }
}

TEST_F(JsonOperations, CreditPrintsIAmBackBeforeTheCompletionOnEveryOutcome) {
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    transport.answer(status, "{}");
    printed.clear();
    std::vector<std::string> linesAtCompletion;
    run([&](Velmora& c, ResultCompletion done) {
      c.GetCredit([&, done](std::shared_ptr<Result> result) {
        linesAtCompletion = printed.lines();
        done(std::move(result));
      });
    });
    EXPECT_EQ(linesAtCompletion, printed.lines());
    EXPECT_EQ(printed.lines().back(), "I AM BACK");
  }
  EXPECT_EQ(printed.lines(), (std::vector<std::string>{"statusCode should be 2xx, but is 500",
                                                       "response = HTTP/1.1 500", "I AM BACK"}));
}

TEST_F(JsonOperations, FailuresReachTheCompletionWithTheirReason) {
  struct Case {
    Reply reply;
    std::vector<std::string> lines;
    std::optional<FailureKind> kind;  // nothing: the completion gets a value
    bool mayHaveArrived;
    std::optional<long> status;
  };
  Reply notFound;
  notFound.status = 404;
  notFound.body = R"({"Code":0})";
  Reply array;
  array.body = "[]";
  const Case cases[] = {
      {Reply(), {}, std::nullopt, true, {}},
      {notFound,
       {"statusCode should be 2xx, but is 404", "response = HTTP/1.1 404"},
       FailureKind::HttpStatus,
       true,
       404},
      {array, {"Not containing JSON"}, FailureKind::MalformedAnswer, true, {}},
      {Reply::failed(FailureKind::Connect, false, "Couldn't connect to server"),
       {"error Couldn't connect to server"},
       FailureKind::Connect,
       false,
       {}},
      {Reply::failed(FailureKind::Timeout, true, "The request timed out"),
       {"error The request timed out"},
       FailureKind::Timeout,
       true,
       {}},
      {Reply::failed(FailureKind::Deadline, true, ""),
       {"error Unknown error"},
       FailureKind::Deadline,
       true,
       {}},
      {Reply::failed(FailureKind::Transport, true, "Connection reset"),
       {"error Connection reset"},
       FailureKind::Transport,
       true,
       {}},
      {Reply::failed(FailureKind::Shutdown, true, "exiting"),
       {"error exiting"},
       FailureKind::Shutdown,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "success" : c.lines[0]);
    transport.answer(c.reply);
    printed.clear();
    const Done done = run([](Velmora& v, ResultCompletion d) { v.GetPrices(std::move(d)); });
    EXPECT_EQ(printed.lines(), c.lines);
    EXPECT_EQ(done.value == nullptr, c.kind.has_value());
    ASSERT_EQ(done.failure.has_value(), c.kind.has_value());
    if (!c.kind) continue;
    EXPECT_EQ(done.failure->kind, *c.kind);
    EXPECT_EQ(done.failure->requestMayHaveArrived, c.mayHaveArrived);
    EXPECT_EQ(done.failure->httpStatus, c.status);
    EXPECT_EQ(done.failure->message, c.lines.front());
  }
}

TEST_F(JsonOperations, TextsArriveIntactWhateverTheyHold) {
  const json sent = receivedJson([](Velmora& c, ResultCompletion done) {
    c.SendMessage(kAwkward + "p", kAwkward + "m", {kAwkward}, kAwkward + "u", 5, std::move(done));
  });
  EXPECT_EQ(sent["PhoneNumber"], kAwkward + "p");
  EXPECT_EQ(sent["Message"], kAwkward + "m");
  EXPECT_EQ(sent["Mobiles"], json::array({kAwkward}));
  EXPECT_EQ(sent["UserGroupID"], kAwkward + "u");

  const std::vector<RecipientsMessage> records{makeRecord(kAwkward, kAwkward, kAwkward)};
  for (const bool toPort : {false, true}) {
    SCOPED_TRACE(toPort ? "SendMessageToPort" : "SendCorrespondingMessage");
    const json body = receivedJson([&](Velmora& c, ResultCompletion done) {
      if (toPort) {
        c.SendMessageToPort(kAwkward + "p", 1, 2, kAwkward + "u", records, std::move(done));
      } else {
        c.SendCorrespondingMessage(kAwkward + "p", records, kAwkward + "u", std::move(done));
      }
    });
    EXPECT_EQ(body["PhoneNumber"], kAwkward + "p");
    EXPECT_EQ(body["UserGroupID"], kAwkward + "u");
    EXPECT_EQ(body["RecipientsMessage"].get<std::vector<RecipientsMessage>>(), records);
  }

  EXPECT_EQ(receivedJson([](Velmora& c, ResultCompletion done) {
              c.GroupMessageStatus(kAwkward, std::move(done));
            })["GroupMessageId"],
            kAwkward);
  EXPECT_EQ(receivedJson([](Velmora& c, ResultCompletion done) {
              c.GetGroupMessageId(kAwkward, std::move(done));
            })["groupId"],
            kAwkward);
  EXPECT_EQ(receivedJson([](Velmora& c, ResultCompletion done) {
              c.ReceiveMessages(kAwkward, 1, 2, 3, std::move(done));
            })["PhoneNumber"],
            kAwkward);
  EXPECT_EQ(receivedJson([](Velmora& c, ResultCompletion done) {
              c.CorrespondingMessageStatus({kAwkward, "x"}, std::move(done));
            })["messageId"],
            json::array({kAwkward, "x"}));
  EXPECT_EQ(receivedJson([](Velmora& c, ResultCompletion done) {
              c.ShowWhiteList({kAwkward}, std::move(done));
            })["MobilesList"],
            json::array({kAwkward}));
}

TEST_F(JsonOperations, ATextCannotAddOrOverrideMembers) {
  const std::string injected = R"(3000", "UserGroupID": "9)";
  const json body = receivedJson([&](Velmora& c, ResultCompletion done) {
    c.SendMessage(injected, "hi", {}, "7", 0, std::move(done));
  });
  EXPECT_EQ(body["PhoneNumber"], injected);
  EXPECT_EQ(body["UserGroupID"], "7");
  EXPECT_EQ(body.size(), 5u);
  // Parsers disagree on duplicate members, so the body must not hold a second one at all.
  const std::string raw = transport.requests().back().body;
  EXPECT_EQ(raw.find("\"UserGroupID\":"), raw.rfind("\"UserGroupID\":"));
}

// Every row and boundary of the well-formed UTF-8 byte sequences (Unicode, chapter 3).
TEST(Utf8, AcceptsExactlyTheWellFormedByteSequences) {
  struct Range {
    unsigned char low, high;
  };
  const std::vector<std::vector<Range>> rows{
      {{0x00, 0x7F}},
      {{0xC2, 0xDF}, {0x80, 0xBF}},
      {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}},
      {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}},
      {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}},
  };
  const auto valid = [](const std::string& bytes) {
    return detail::isValidUtf8(bytes) && detail::isValidUtf8("a" + bytes + "z");
  };
  const auto hex = [](const std::string& bytes) {
    std::string text;
    for (const char c : bytes) text += " " + std::to_string(static_cast<unsigned char>(c));
    return text;
  };
  for (const auto& row : rows) {
    const std::size_t n = row.size();
    // Every combination of the low and high boundaries of each byte is accepted.
    for (unsigned corners = 0; corners < (1u << n); ++corners) {
      std::string bytes;
      for (std::size_t i = 0; i < n; ++i) {
        bytes += static_cast<char>((corners >> i) & 1u ? row[i].high : row[i].low);
      }
      EXPECT_TRUE(valid(bytes)) << hex(bytes);
    }
    std::string lowest;
    for (const Range& r : row) lowest += static_cast<char>(r.low);
    // The first value past each boundary of a continuation byte is refused.
    for (std::size_t i = 1; i < n; ++i) {
      for (const int past : {row[i].low - 1, row[i].high + 1}) {
        std::string bytes = lowest;
        bytes[i] = static_cast<char>(past);
        EXPECT_FALSE(detail::isValidUtf8(bytes)) << hex(bytes);
      }
    }
    // A sequence cut short at the end of the text is refused.
    for (std::size_t cut = 1; cut < n; ++cut) {
      EXPECT_FALSE(detail::isValidUtf8("a" + lowest.substr(0, cut))) << hex(lowest) << " / " << cut;
    }
  }
  // Bytes that begin no sequence, and the ceiling of the code space.
  for (const int lead : {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF}) {
    EXPECT_FALSE(detail::isValidUtf8(std::string{static_cast<char>(lead), '\x80', '\x80', '\x80'}))
        << lead;
  }
  EXPECT_TRUE(detail::isValidUtf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(detail::isValidUtf8("\xF4\x90\x80\x80"));
}

struct Refusal {
  const char* line;
  Start start;
  std::function<void(Options&)> configure = [](Options&) {};
};

Start prices() {
  return [](Velmora& c, ResultCompletion done) { c.GetPrices(std::move(done)); };
}
std::function<void(Options&)> restBase(std::string url) {
  return [url](Options& o) { o.restBaseUrl = url; };
}

// Every way a JSON call can end without sending: the same single line, the absent value with
// its reason, once, on the completion thread, after the call returned.
TEST_F(JsonOperations, RefusalsSendNothingAndCompleteLaterOffTheCallersThread) {
  using std::chrono::milliseconds;
  const std::string bad = "09\xff";
  const std::vector<Refusal> refusals{
      {"SendMessage: message is not valid UTF-8; nothing sent",
       [&](Velmora& c, ResultCompletion done) {
         c.SendMessage("3000", bad, {"0912"}, "7", 0, std::move(done));
       }},
      {"SendMessage: mobiles[1] is not valid UTF-8; nothing sent",
       [&](Velmora& c, ResultCompletion done) {
         c.SendMessage("3000", "hi", {"0912", bad}, "7", 0, std::move(done));
       }},
      {"SendCorrespondingMessage: recipientsMessage[0].mobile is not valid UTF-8; nothing sent",
       [&](Velmora& c, ResultCompletion done) {
         c.SendCorrespondingMessage("3000", {makeRecord("1", "hi", bad)}, "7", std::move(done));
       }},
      {"SendMessageToPort: userGroupID is not valid UTF-8; nothing sent",
       [&](Velmora& c, ResultCompletion done) {
         c.SendMessageToPort("3000", 1, 2, bad, {}, std::move(done));
       }},
      {"GroupMessageStatus: groupMessageId is not valid UTF-8; nothing sent",
       [&](Velmora& c, ResultCompletion done) { c.GroupMessageStatus(bad, std::move(done)); }},
      {"CorrespondingMessageStatus: messageId[0] is not valid UTF-8; nothing sent",
       [&](Velmora& c, ResultCompletion done) {
         c.CorrespondingMessageStatus({bad}, std::move(done));
       }},
      {"GetGroupMessageId: groupId is not valid UTF-8; nothing sent",
       [&](Velmora& c, ResultCompletion done) { c.GetGroupMessageId(bad, std::move(done)); }},
      {"ReceiveMessages: phoneNumber is not valid UTF-8; nothing sent",
       [&](Velmora& c, ResultCompletion done) {
         c.ReceiveMessages(bad, 0, 0, 0, std::move(done));
       }},
      {"ShowWhiteList: Mobiles[1] is not valid UTF-8; nothing sent",
       [&](Velmora& c, ResultCompletion done) {
         c.ShowWhiteList({"1", bad}, std::move(done));
       }},
      {"GetPrices: timeout must be positive and at most 24 hours; nothing sent", prices(),
       [](Options& o) { o.timeout = milliseconds(0); }},
      {"GetPrices: timeout must be positive and at most 24 hours; nothing sent", prices(),
       [](Options& o) { o.timeout = milliseconds::max(); }},
      {"GetPrices: timeout must be positive and at most 24 hours; nothing sent", prices(),
       [](Options& o) { o.timeout = std::chrono::hours(24) + milliseconds(1); }},
      {"GetPrices: deadline must be positive and at most 24 hours; nothing sent", prices(),
       [](Options& o) { o.deadline = milliseconds(-1); }},
      {"GetPrices: proxy must be an http, https or socks5h URL; nothing sent", prices(),
       [](Options& o) { o.proxy = "socks4://127.0.0.1:1080"; }},
      {"GetPrices: proxy holds a control character; nothing sent", prices(),
       [](Options& o) { o.proxy = "http://p\r\n:1"; }},
      {"error The URL scheme \"http\" is not allowed: only https", prices(),
       restBase("http://rest.test")},
      {"error The URL scheme is missing not allowed: only https", prices(), restBase("rest.test")},
      {"GetPrices: restBaseUrl holds a user name or password; nothing sent", prices(),
       restBase("https://alice:secret@rest.test")},
      {"GetPrices: restBaseUrl holds a query; nothing sent", prices(),
       restBase("https://rest.test:8443?q=1")},
      {"GetPrices: restBaseUrl holds a fragment; nothing sent", prices(),
       restBase("https://rest.test#x")},
      {"GetPrices: restBaseUrl holds a control character; nothing sent", prices(),
       restBase(std::string("https://rest.test\0/x", 20))},
      {"GetPrices: restBaseUrl holds a control character; nothing sent", prices(),
       restBase("https://rest.test/\x7f")},
      {"GetPrices: restBaseUrl is not a valid URL; nothing sent", prices(),
       restBase("https://rest.test:99999")},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.line);
    printed.clear();
    Options options = test::scriptedOptions(printed);
    refusal.configure(options);
    Velmora refused("user", "pass", options);
    const Done done = run(refused, refusal.start);
    EXPECT_EQ(done.value, nullptr);
    const auto lines = printed.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, refusal.line);
    EXPECT_EQ(lines[0].kind, DiagnosticKind::Refused);
    ASSERT_TRUE(done.failure);
    EXPECT_EQ(done.failure->kind, FailureKind::RefusedInput);
    EXPECT_FALSE(done.failure->requestMayHaveArrived);
    EXPECT_EQ(done.failure->message, refusal.line);
  }
  EXPECT_TRUE(transport.requests().empty());
}

TEST_F(JsonOperations, UrlsAreUsedAsOriginsAndTheProxyAsGiven) {
  const std::pair<std::string, std::string> bases[] = {
      {"https://rest.test", "https://rest.test/api/smsAPI/GetPrices"},
      {"https://rest.test/", "https://rest.test/api/smsAPI/GetPrices"},
      {"HTTPS://rest.test:8443/prefix/", "https://rest.test:8443/prefix/api/smsAPI/GetPrices"},
      {"https://[::1]:8443/v2", "https://[::1]:8443/v2/api/smsAPI/GetPrices"},
  };
  const std::optional<std::string> proxies[] = {std::nullopt, "", "socks5h://u:p@127.0.0.1:1080",
                                                "HTTP://proxy.test:3128"};
  for (std::size_t i = 0; i < std::size(bases); ++i) {
    Options options = test::scriptedOptions(printed);
    options.restBaseUrl = bases[i].first;
    options.proxy = proxies[i];
    options.timeout = std::chrono::hours(24);
    options.deadline = std::chrono::milliseconds(1);
    Velmora other("u", "p", options);
    run(other, prices());
    const detail::HttpRequest sent = transport.requests().back();
    EXPECT_EQ(sent.url, bases[i].second);
    EXPECT_EQ(sent.proxy, proxies[i]);
    EXPECT_EQ(sent.timeout, std::chrono::hours(24));
    EXPECT_EQ(sent.deadline, std::chrono::milliseconds(1));
    EXPECT_FALSE(sent.allowPlainHttp);
  }
  EXPECT_EQ(transport.requests().size(), std::size(bases));
}

TEST_F(JsonOperations, EmptyCompletionsAreSkipped) {
  for (const Exchange& exchange : exchanges()) exchange.start(client, ResultCompletion());
  client.GetCredit(ResultCompletion());
  client.GetPrices(ResultCompletion());
  client.SendMessage("3000", "\xff", {}, "", 0, ResultCompletion());  // refused
  transport.drain();
  EXPECT_EQ(transport.requests().size(), exchanges().size() + 2);
  for (const std::string& line : printed.lines()) {
    EXPECT_EQ(line.find("threw"), std::string::npos) << line;
  }
}

TEST_F(JsonOperations, ThrowingCompletionIsReportedThroughTheClientsLines) {
  run([](Velmora& c, ResultCompletion done) {
    c.GetPrices([done](std::shared_ptr<Result> result) {
      done(std::move(result));
      throw std::runtime_error("boom");
    });
  });
  transport.drain();
  const auto lines = printed.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "velmora: a completion handler threw: boom");
  EXPECT_EQ(lines[0].kind, DiagnosticKind::Notice);
  EXPECT_EQ(lines[0].operation, "GetPrices");
}

// With a sink set nothing reaches standard output; without one, the lines go there unchanged.
TEST_F(JsonOperations, LinesGoToTheSinkOrElseToStandardOutput) {
  transport.answer(500, "{}");
  const Start send = [](Velmora& c, ResultCompletion done) {
    c.SendMessage("3000", "hi", {"0912"}, "7", 0, std::move(done));
  };
  Options throwing = test::scriptedOptions(printed);
  throwing.diagnostics = [](const Diagnostic&) { throw std::runtime_error("sink"); };
  Velmora throwingSink("u", "p", throwing);
  Options plain = test::scriptedOptions(printed);
  plain.diagnostics = nullptr;
  Velmora toStdout("u", "p", plain);

  testing::internal::CaptureStdout();
  run(send);
  run(throwingSink, send);
  const std::string quiet = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(printed.lines().size(), 3u);

  testing::internal::CaptureStdout();
  run(toStdout, send);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), exchanges()[0].body +
                                                        "\nstatusCode should be 2xx, but is 500\n"
                                                        "response = HTTP/1.1 500\n");
}

TEST_F(JsonOperations, FuturesTakeTheirTypeFromTheOperation) {
  transport.answer(Reply::failed(FailureKind::Connect, false, "refused"));
  auto outcome = toOutcomeFuture(client, &Velmora::GetPrices).get();
  static_assert(std::is_same_v<decltype(outcome.value), std::shared_ptr<Result>>);
  EXPECT_EQ(outcome.value, nullptr);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->kind, FailureKind::Connect);
  EXPECT_FALSE(outcome.failure->requestMayHaveArrived);

  transport.answer(200, R"({"Code":1001})");
  auto sent =
      toFuture(client, &Velmora::SendMessage, "3000", "hi", std::vector<std::string>{}, "", 0);
  EXPECT_EQ(sent.get()->Code(), ResultCode::DocError);
  auto credit = toOutcomeFuture([&](ResultCompletion done) { client.GetCredit(done); }).get();
  ASSERT_NE(credit.value, nullptr);
  EXPECT_FALSE(credit.failure);
}

TEST_F(JsonOperations, CredentialsNeedNotBeUtf8) {
  Velmora latin1{"us\xe9r", "p\xe4ss", test::scriptedOptions(printed)};
  EXPECT_NE(run(latin1, prices()).value, nullptr);
  ASSERT_EQ(transport.requests().size(), 1u);
  EXPECT_EQ(transport.requests()[0].headers.at(1), "Authorization: Basic dXPpcjpw5HNz");
}

}  // namespace
}  // namespace velmora
