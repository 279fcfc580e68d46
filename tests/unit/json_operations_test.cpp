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
#include "velmora/client.hpp"
#include "velmora/future.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::Diagnostics;

const std::string kRest = "https://rest.test/api/smsAPI/";
using test::makeRecord;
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
  Velmora client{"user", "pass", test::scriptedOptions(transport, printed)};
};

Start prices() {
  return [](Velmora& c, ResultCompletion d) { c.GetPrices(d); };
}
std::function<void(Options&)> restBase(std::string url) {
  return [url](Options& o) { o.restBaseUrl = url; };
}

struct Exchange {
  const char* name;  // the operation's, then what the case is about
  Start start;
  std::string body;
  std::size_t bytes;  // the body's length where it is known independently; 0: not checked
};

std::vector<Exchange> exchanges() {
  return {
      {"SendMessage",
       [](Velmora& c, ResultCompletion d) { c.SendMessage("3000", "hi", {"0912"}, "7", 0, d); },
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"Message\": \"hi\",\r\n    \"Mobiles\": "
       "[\"0912\"],\r\n    \"UserGroupID\": \"7\",\r\n    \"SendDateInTimeStamp\":0\n}",
       132},
      {"SendMessage, empty list and group, negative date",
       [](Velmora& c, ResultCompletion d) { c.SendMessage("3000", "hi", {}, "", -1, d); },
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"Message\": \"hi\",\r\n    \"Mobiles\": "
       "[],\r\n    \"UserGroupID\": \"\",\r\n    \"SendDateInTimeStamp\":-1\n}",
       0},
      {"SendCorrespondingMessage",
       [](Velmora& c, ResultCompletion d) { c.SendCorrespondingMessage("3000", {}, "7", d); },
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"RecipientsMessage\": [],\r\n    "
       "\"UserGroupID\": \"7\"\r\n\n}",
       86},
      {"SendMessageToPort",
       [](Velmora& c, ResultCompletion d) { c.SendMessageToPort("3000", 1, 2, "7", {}, d); },
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"recievePortNumber\": 1,\r\n    "
       "\"sendPortNumber\": 2,\r\n    \"RecipientsMessage\": [],\r\n    \"UserGroupID\": "
       "\"7\"\r\n}",
       140},
      {"GroupMessageStatus", [](Velmora& c, ResultCompletion d) { c.GroupMessageStatus("42", d); },
       "{\"GroupMessageId\": \"42\"}", 24},
      {"CorrespondingMessageStatus",
       [](Velmora& c, ResultCompletion d) {
         c.CorrespondingMessageStatus({"11", "22"}, d);
       },
       "{\"messageId\": [\"11\",\"22\"]}", 0},
      {"GetGroupMessageId, empty",
       [](Velmora& c, ResultCompletion d) { c.GetGroupMessageId("", d); }, "{\"groupId\": \"\"}",
       0},
      {"ReceiveMessages",
       [](Velmora& c, ResultCompletion d) { c.ReceiveMessages("3000", -1, 0, 2, d); },
       "{\n    \"PhoneNumber\": \"3000\",\r\n    \"StartDate\": -1,\r\n    \"EndDate\": 0,\r\n    "
       "\"Page\": 2\n}",
       86},
      {"ReceiveMessages, extreme numbers",
       [](Velmora& c, ResultCompletion d) {
         c.ReceiveMessages("", std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max(), -10, d);
       },
       "{\n    \"PhoneNumber\": \"\",\r\n    \"StartDate\": -9223372036854775808,\r\n    "
       "\"EndDate\": 9223372036854775807,\r\n    \"Page\": -10\n}",
       0},
      {"ShowWhiteList",
       [](Velmora& c, ResultCompletion d) {
         c.ShowWhiteList({"11", "22"}, d);
       },
       "{\"MobilesList\": [\"11\",\"22\"]}", 0},
  };
}

TEST_F(JsonOperations, PostExactBodiesAndHandOverTheAnswer) {
  transport.answer(200, R"({"Code":2001,"Message":"own number","Result":{"ids":[1,2]}})");
  for (const Exchange& exchange : exchanges()) {
    SCOPED_TRACE(exchange.name);
    const std::string operation =
        std::string(exchange.name).substr(0, std::string(exchange.name).find(','));
    printed.clear();
    const std::size_t before = transport.requests().size();
    const Done done = run(exchange.start);

    const auto requests = transport.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const HttpRequest& request = requests.back();
    EXPECT_EQ(request.url, "https://rest.test/api/smsAPI/" + operation);
    EXPECT_EQ(request.headers, (std::vector<std::string>{"Content-Type: application/json",
                                                         "Authorization: Basic dXNlcjpwYXNz"}));
    EXPECT_EQ(request.body, exchange.body);
    if (exchange.bytes != 0) {
      EXPECT_EQ(request.body.size(), exchange.bytes);
    }
    const auto lines = printed.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, exchange.body);
    EXPECT_EQ(lines[0].kind, DiagnosticKind::RequestBody);
    EXPECT_EQ(lines[0].operation, operation);

    ASSERT_NE(done.value, nullptr);
    EXPECT_FALSE(done.failure);
    EXPECT_EQ(done.value->Code(), ResultCode::OwnNumberError);
    EXPECT_EQ(done.value->Message(), "own number");
    EXPECT_EQ(done.value->Payload(), json::parse(R"({"ids":[1,2]})"));
  }
}

TEST_F(JsonOperations, CreditAndPricesPostNoBodyAndCreditSaysIAmBackFirst) {
  transport.answer(200, R"({"Code":0,"Result":12.5})");
  const Done priced = run(prices());
  ASSERT_NE(priced.value, nullptr);
  EXPECT_EQ(priced.value->Payload(), json(12.5));
  EXPECT_TRUE(printed.all().empty());
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    transport.answer(status, R"({"Code":0})");
    printed.clear();
    std::vector<std::string> linesAtCompletion;
    run([&](Velmora& c, ResultCompletion d) {
      c.GetCredit([&, d](std::shared_ptr<Result> result) {
        linesAtCompletion = printed.lines();
        d(std::move(result));
      });
    });
    EXPECT_EQ(linesAtCompletion, printed.lines());
    EXPECT_EQ(printed.lines().back(), "I AM BACK");
    EXPECT_EQ(printed.all().back().operation, "GetCredit");
  }
  EXPECT_EQ(printed.lines(), (std::vector<std::string>{
                                 "statusCode should be 2xx, but is 500",
                                 test::describedStatus(kRest + "GetCredit", 500), "I AM BACK"}));
  const auto requests = transport.requests();
  EXPECT_EQ(requests[0].url, "https://rest.test/api/smsAPI/GetPrices");
  EXPECT_EQ(requests[1].url, "https://rest.test/api/smsAPI/GetCredit");
  for (const auto& request : requests) {
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.headers.size(), 2u);
  }
}

TEST_F(JsonOperations, FailuresReachTheCompletionWithTheirReason) {
  struct Case {
    HttpResponse reply;
    std::vector<std::string> lines;
    std::optional<FailureKind> kind;  // nothing: the completion gets a value
    bool mayHaveArrived;
    std::optional<long> status;
  };
  const Case cases[] = {
      {test::reply(200, R"({"Code":0})"), {}, std::nullopt, true, {}},
      {test::reply(404, R"({"Code":0})"),
       {"statusCode should be 2xx, but is 404", test::describedStatus(kRest + "GetPrices", 404)},
       FailureKind::HttpStatus,
       true,
       404},
      {test::reply(200, "[]"), {"Not containing JSON"}, FailureKind::MalformedAnswer, true, {}},
      {test::failure(FailureKind::Connect, false, "Couldn't connect"),
       {"error Couldn't connect"},
       FailureKind::Connect,
       false,
       {}},
      {test::failure(FailureKind::Deadline, true, ""),
       {"error Unknown error"},
       FailureKind::Deadline,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "success" : c.lines[0]);
    transport.answer(c.reply);
    printed.clear();
    const Done done = run(prices());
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
  const std::string p = kAwkward + "p";
  const std::string u = kAwkward + "u";
  const std::vector<RecipientsMessage> records{makeRecord(kAwkward, kAwkward, kAwkward)};
  const json phoneAndGroup = {{"PhoneNumber", p}, {"UserGroupID", u}};
  const std::pair<Start, json> cases[] = {
      {[&](Velmora& c, ResultCompletion d) { c.SendMessage(p, kAwkward, {kAwkward}, u, 5, d); },
       {{"PhoneNumber", p}, {"Message", kAwkward}, {"Mobiles", {kAwkward}}, {"UserGroupID", u}}},
      {[&](Velmora& c, ResultCompletion d) { c.SendMessageToPort(p, 1, 2, u, records, d); },
       phoneAndGroup},
      {[&](Velmora& c, ResultCompletion d) { c.SendCorrespondingMessage(p, records, u, d); },
       phoneAndGroup},
      {[&](Velmora& c, ResultCompletion d) { c.GroupMessageStatus(kAwkward, d); },
       {{"GroupMessageId", kAwkward}}},
      {[&](Velmora& c, ResultCompletion d) { c.GetGroupMessageId(kAwkward, d); },
       {{"groupId", kAwkward}}},
      {[&](Velmora& c, ResultCompletion d) { c.ReceiveMessages(p, 1, 2, 3, d); },
       {{"PhoneNumber", p}}},
      {[&](Velmora& c, ResultCompletion d) {
         c.CorrespondingMessageStatus({kAwkward, "x"}, d);
       },
       {{"messageId", {kAwkward, "x"}}}},
      {[&](Velmora& c, ResultCompletion d) { c.ShowWhiteList({kAwkward}, d); },
       {{"MobilesList", {kAwkward}}}},
  };
  for (const auto& [start, members] : cases) {
    const json sent = receivedJson(start);
    for (const auto& [key, value] : members.items()) EXPECT_EQ(sent[key], value) << key;
    if (sent.contains("RecipientsMessage")) {
      EXPECT_EQ(sent["RecipientsMessage"].get<std::vector<RecipientsMessage>>(), records);
    }
  }
}

TEST_F(JsonOperations, ATextCannotAddOrOverrideMembers) {
  const std::string injected = R"(3000", "UserGroupID": "9)";
  const json body = receivedJson(
      [&](Velmora& c, ResultCompletion d) { c.SendMessage(injected, "hi", {}, "7", 0, d); });
  EXPECT_EQ(body["PhoneNumber"], injected);
  EXPECT_EQ(body["UserGroupID"], "7");
  EXPECT_EQ(body.size(), 5u);
  // Parsers disagree on duplicate members, so the body must not hold a second one at all.
  const std::string raw = transport.requests().back().body;
  EXPECT_EQ(raw.find("\"UserGroupID\":"), raw.rfind("\"UserGroupID\":"));
}

struct RefusalCase {
  const char* line;
  Start start;
  std::function<void(Options&)> configure = [](Options&) {};
};

// Every way a JSON call can end without sending: the same single line, the absent value with
// its reason, once, on the completion thread, after the call returned. One text of each kind
// (a string, a list, a record): which argument each operation names is walked in
// operations_test.cpp.
TEST_F(JsonOperations, RefusalsSendNothingAndCompleteLaterOffTheCallersThread) {
  using std::chrono::milliseconds;
  const std::string bad = "09\xff";
  const std::vector<RefusalCase> refusals{
      {"SendMessage: message is not valid UTF-8; nothing was sent",
       [&](Velmora& c, ResultCompletion d) { c.SendMessage("3000", bad, {"0912"}, "7", 0, d); }},
      {"SendMessage: mobiles[1] is not valid UTF-8; nothing was sent",
       [&](Velmora& c, ResultCompletion d) {
         c.SendMessage("3000", "hi", {"0912", bad}, "7", 0, d);
       }},
      {"SendCorrespondingMessage: recipientsMessage[0].mobile is not valid UTF-8; nothing was sent",
       [&](Velmora& c, ResultCompletion d) {
         c.SendCorrespondingMessage("3000", {makeRecord("1", "hi", bad)}, "7", d);
       }},
      {"GetPrices: timeout must be positive and at most 24 hours; nothing was sent", prices(),
       [](Options& o) { o.timeout = milliseconds(0); }},
      {"GetPrices: timeout must be positive and at most 24 hours; nothing was sent", prices(),
       [](Options& o) { o.timeout = std::chrono::hours(24) + milliseconds(1); }},
      {"GetPrices: deadline must be positive and at most 24 hours; nothing was sent", prices(),
       [](Options& o) { o.deadline = milliseconds(-1); }},
      {"GetPrices: proxy must be an http, https or socks5h URL; nothing was sent", prices(),
       [](Options& o) { o.proxy = "socks4://127.0.0.1:1080"; }},
      {"GetPrices: proxy holds a control character; nothing was sent", prices(),
       [](Options& o) { o.proxy = "http://p\r\n:1"; }},
      {"GetPrices: restBaseUrl must be an https URL, not \"http\"; nothing was sent", prices(),
       restBase("http://rest.test")},
      {"GetPrices: restBaseUrl must be an https URL; nothing was sent", prices(),
       restBase("rest.test")},
      {"GetPrices: restBaseUrl holds a user name or password; nothing was sent", prices(),
       restBase("https://alice:secret@rest.test")},
      {"GetPrices: restBaseUrl holds a query; nothing was sent", prices(),
       restBase("https://rest.test:8443?q=1")},
      {"GetPrices: restBaseUrl holds a fragment; nothing was sent", prices(),
       restBase("https://rest.test#x")},
      {"GetPrices: restBaseUrl holds a control character; nothing was sent", prices(),
       restBase(std::string("https://rest.test\0/x", 20))},
      {"GetPrices: restBaseUrl is not a valid URL; nothing was sent", prices(),
       restBase("https://rest.test:99999")},
  };
  for (const RefusalCase& refusal : refusals) {
    SCOPED_TRACE(refusal.line);
    printed.clear();
    Options options = test::scriptedOptions(transport, printed);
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
    Options options = test::scriptedOptions(transport, printed);
    options.restBaseUrl = bases[i].first;
    options.proxy = proxies[i];
    options.timeout = std::chrono::hours(24);
    options.deadline = std::chrono::milliseconds(1);
    Velmora other("u", "p", options);
    run(other, prices());
    const HttpRequest sent = transport.requests().back();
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

// With a sink set nothing reaches standard output; without one, the lines go there unchanged.
TEST_F(JsonOperations, LinesGoToTheSinkOrElseToStandardOutput) {
  transport.answer(500, "{}");
  const Start send = [](Velmora& c, ResultCompletion d) {
    c.SendMessage("3000", "hi", {"0912"}, "7", 0, d);
  };
  Options throwing = test::scriptedOptions(transport, printed);
  throwing.diagnostics = [](const Diagnostic&) { throw std::runtime_error("sink"); };
  Velmora throwingSink("u", "p", throwing);
  Options plain = test::scriptedOptions(transport, printed);
  plain.diagnostics = nullptr;
  Velmora toStdout("u", "p", plain);

  ::testing::internal::CaptureStdout();
  run(send);
  run(throwingSink, send);
  const std::string quiet = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(printed.lines().size(), 3u);

  ::testing::internal::CaptureStdout();
  run(toStdout, send);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            exchanges()[0].body + "\nstatusCode should be 2xx, but is 500\n" +
                test::describedStatus(kRest + "SendMessage", 500) + "\n");
}

TEST_F(JsonOperations, FuturesTakeTheirTypeFromTheOperation) {
  transport.answer(test::failure(FailureKind::Connect, false, "refused"));
  auto outcome = toOutcomeFuture(client, &Velmora::GetPrices).get();
  static_assert(std::is_same_v<decltype(outcome.value), std::shared_ptr<Result>>);
  EXPECT_EQ(outcome.value, nullptr);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->kind, FailureKind::Connect);
  transport.answer(200, R"({"Code":1001})");
  auto sent =
      toFuture(client, &Velmora::SendMessage, "3000", "hi", std::vector<std::string>{}, "", 0);
  EXPECT_EQ(sent.get()->Code(), ResultCode::DocError);
}

TEST_F(JsonOperations, CredentialsNeedNotBeUtf8) {
  Velmora latin1{"us\xe9r", "p\xe4ss", test::scriptedOptions(transport, printed)};
  EXPECT_NE(run(latin1, prices()).value, nullptr);
  ASSERT_EQ(transport.requests().size(), 1u);
  EXPECT_EQ(transport.requests()[0].headers.at(1), "Authorization: Basic dXPpcjpw5HNz");
}

}  // namespace
}  // namespace velmora
