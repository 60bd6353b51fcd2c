// The built-in calls from a flow: how the arguments are evaluated and handed
// over, the budgets and caps as a run meets them, the messages queued (or
// not, in a `before*` trigger's run), and the document steps end to end.

#include "run_outside_fixture.hpp"

namespace velmo_test {
namespace {

// Runs flows whose steps call mail, WhatsApp, scrape, Excel and PDF, and checks both what the flow
// gets back and what leaves it. Scrapes go to a fake server whose handler keeps each request body,
// while messages stay in the outbox until a test takes them. Most tests build a flow around one
// call, run it, and turn the outcome into text that can be compared whole or by its start.
// Accounts, secrets, templates and log entries have to be in place before the run that reads them.
class CallSteps : public OutsideFlows {
 protected:
  void SetUp() override {
    OutsideFlows::SetUp();
    // The body is kept before the reply is made, so the size of `scraped` is the number of
    // requests that reached the server. The budget test counts on that to tell a refused call from
    // a sent one.
    server.on([this](const Recorded& r) {
      scraped.push_back(r.body);
      Value page = {{"success", true},
                    {"data",
                     {{"markdown", "# Page"},
                      {"metadata", {{"url", "https://page.example/"}, {"statusCode", 200}}}}}};
      return Reply::ok(json::dump(page));
    });
  }

  // An ASSERT in a helper returns from the helper only. If a setting fails here the test is marked
  // failed but still goes on.
  void mail_account() {
    ASSERT_TRUE(
        db->set_service_settings("mail", {{"from", "shop@example.org"}, {"region", "eu-west-3"}})
            .ok());
    ASSERT_TRUE(db->set_secret("AWS_ACCESS_KEY_ID", "AKID").ok());
    ASSERT_TRUE(db->set_secret("AWS_SECRET_ACCESS_KEY", "secret").ok());
  }
  // `daily` becomes the app's cap on messages a day. The cap test passes 10 to run into it; the
  // trigger test passes 200 to keep it out of the way.
  void whatsapp_account(int daily) {
    ASSERT_TRUE(db->set_service_settings(
                      "whatsapp", {{"phoneNumberId", "1234567890"}, {"dailyMessages", daily}})
                    .ok());
    ASSERT_TRUE(db->set_secret("WHATSAPP_TOKEN", "token").ok());
  }

  // The end value, or "{code} {step}: {message}" of a failure that an
  // `onError` returned, or "stopped {text}".
  static std::string ended(const Outcome& o) {
    // The order matters: a failed run has no value to look into. `caught` is the key the test
    // flows return from `onError`, so any other value is a plain result and is dumped as JSON.
    if (!o.result.ok()) return "stopped " + o.result.error().text();
    const Value v = o.result.value();
    if (v.is_object() && v.contains("caught")) {
      const Value& e = v["caught"];
      return e["code"].get<std::string>() + " " + e["step"].get<std::string>() + ": " +
             e["message"].get<std::string>();
    }
    return json::dump(v);
  }
  // One step of `kind` with `args`, which returns its result or what its
  // `onError` caught.
  Outcome one(const char* kind, Value args) {
    // The call is the second step, which is why the expected texts name `/steps/1/` and the tests
    // read `trace[1]`. The first step only sets variables for the arguments: `who` is text, `none`
    // is null and `s` is a whole schema.
    Value flow = parse(R"([
      {"set": {"who": "ann@example.org", "none": null, "s": {"type": "object", "title": "from a variable"}}},
      {"id": "r", "onError": [{"return": {"caught": "=error"}}]},
      {"return": "=r"}])");
    // The kind varies by test, so its key is added after parsing, beside the step's `id` and
    // `onError`.
    flow[1][kind] = std::move(args);
    return run(flow);
  }

  std::vector<std::string> scraped;  // the bodies the fake was sent
};

TEST_F(CallSteps, ArgumentsAreEvaluatedInOrderWithoutNulls) {
  mail_account();
  Outcome o = one("mail", parse(R"({"to": "=who", "cc": "=none", "bcc": "boss@example.org",
                                    "subject": "Hello", "text": "=\"Hi \" + who"})"));
  const Value got = result(o);
  // A caught failure is an object too, so the presence of `id` is what shows that the message was
  // queued.
  ASSERT_TRUE(got.contains("id")) << ended(o);
  EXPECT_EQ(got["id"].get<std::string>().size(), 20u);
  // The trace shows the arguments as the body read them: no null, the lone
  // recipients as lists, in the written order.
  EXPECT_EQ(json::dump(o.trace[1]["args"]),
            R"({"to":["ann@example.org"],"bcc":["boss@example.org"],"subject":"Hello",)"
            R"("text":"Hi ann@example.org"})");
  // Taking also empties the outbox. The length of 0 at the end of the test holds only because this
  // message is gone and the two refused calls add none.
  auto queued = outbox->take();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, got["id"]);
  EXPECT_EQ(queued[0].function, "mail.send");
  EXPECT_EQ(json::dump(queued[0].payload["to"]), R"(["ann@example.org"])");
  // The null `cc` is absent from the trace but is an empty list in the queued payload.
  EXPECT_EQ(json::dump(queued[0].payload["cc"]), "[]");

  // A required argument that evaluates to null is missing to its reader.
  Outcome missing = one("mail", parse(R"({"to": "=who", "subject": "=none", "text": "x"})"));
  // `rfind` with position 0 gives 0 only when the text starts with the expected words, so whatever
  // the reader adds after them is left open.
  EXPECT_EQ(
      ended(missing).rfind(
          "invalid-argument /scripts/s/steps/1/mail: the message: missing field `subject`", 0),
      0u)
      << ended(missing);
  // Keys a body does not know are refused by it.
  Outcome unknown =
      one("excel", parse(R"({"path": "/files/a.xlsx", "sheets": {"A": []}, "colour": 1})"));
  EXPECT_EQ(
      ended(unknown).rfind(
          "invalid-argument /scripts/s/steps/1/excel: the workbook: unknown field `colour`", 0),
      0u)
      << ended(unknown);
  EXPECT_EQ(outbox->len(), 0u);
}

TEST_F(CallSteps, ASchemaIsTakenAsWrittenUnlessItIsCel) {
  ASSERT_TRUE(db->set_secret("FIRECRAWL_API_KEY", "fc-key-0123456789").ok());
  // Both cases have an `=` text in the schema. Inside a schema object `=who` stays as it is,
  // whereas a schema that is itself the text `=s` is evaluated and gives the object held by `s`.
  struct Case {
    const char* args;
    const char* schema;  // as Firecrawl gets it
  } cases[] = {
      {R"({"url": "https://page.example/a", "schema": {"type": "object", "description": "=who"}})",
       R"({"type":"object","description":"=who"})"},
      {R"({"url": "https://page.example/b", "schema": "=s"})",
       R"({"type":"object","title":"from a variable"})"},
  };
  for (const auto& c : cases) {
    Outcome o = one("scrape", parse(c.args));
    ASSERT_TRUE(o.result.ok() && result(o).contains("markdown")) << ended(o);
    ASSERT_FALSE(scraped.empty());
    // Each case sends one request, so the last body kept is the one of this case.
    const Value body = parse(scraped.back());
    EXPECT_EQ(json::dump(body["formats"][0]["schema"]), c.schema) << c.args;
    EXPECT_EQ(json::dump(o.trace[1]["args"]["schema"]), c.schema) << c.args;
  }
}

TEST_F(CallSteps, TheTwentyFirstScrapeOfARunIsRefusedAndCaught) {
  ASSERT_TRUE(db->set_secret("FIRECRAWL_API_KEY", "fc-key-0123456789").ok());
  Value items = Value::array();
  // Two more than the budget of 20: the turns 0 to 19 get a page, and 20 and 21 show that the
  // refusal repeats.
  for (int i = 0; i < 22; ++i) items.push_back(i);
  // The flow text contains `)"`, after `string(i)`, which would end a raw string without the `j`
  // delimiter.
  Value flow = parse(R"j([
    {"set": {"seen": []}},
    {"forEach": {"in": [], "as": "i", "do": [
      {"id": "page", "scrape": {"url": "='https://page.example/' + string(i)"},
       "onError": [{"set": {"seen": "=seen + [error.code + ': ' + error.message]"}}]},
      {"if": {"condition": "=page != null", "then": [{"set": {"seen": "=seen + [page.markdown]"}}]}}
    ]}},
    {"return": "=seen"}])j");
  flow[1]["forEach"]["in"] = items;
  Outcome o = run(flow);
  ASSERT_TRUE(o.result.ok()) << said(o);
  const Value seen = o.result.value();
  // Each turn adds one entry, either the page or the error. The size also shows that `page` is
  // null after a caught failure: had it kept the page of turn 19, the refused turns would add two
  // entries each.
  ASSERT_EQ(seen.size(), 22u);
  EXPECT_EQ(seen[19], "# Page");
  EXPECT_EQ(seen[20], "resource-exhausted: a run calls web.scrape 20 times at most");
  EXPECT_EQ(seen[21], seen[20]);
  // The refused calls are stopped before any request is made.
  EXPECT_EQ(scraped.size(), 20u);
}

TEST_F(CallSteps, TheDailyCapCountsWhatTheRunQueuedOfBothServices) {
  mail_account();
  whatsapp_account(10);
  // The messages sent earlier exist only as log entries, since the cap reads today's count from
  // the log. They are flushed before the run so that they are counted.
  for (int i = 0; i < 9; ++i) {
    logs->log(
        logs::Entry(logs::Level::info, logs::Kind::service, "whatsapp.send +33612345678: sent"));
  }
  logs->flush();
  const char* send = R"({"to": "+33612345678", "text": "Your order is ready"})";
  // Nine sent today and none queued: the run's first message goes.
  Outcome first = one("whatsapp", parse(send));
  ASSERT_TRUE(result(first).contains("id")) << ended(first);
  // The first message is removed unsent, so it counts neither as queued nor as logged in the next
  // run.
  outbox->take();
  // With an e-mail queued first, the same message would be the tenth.
  Value flow = parse(R"([
    {"mail": {"to": "ann@example.org", "subject": "Hello", "text": "Hi"}},
    {"id": "r", "whatsapp": {}, "onError": [{"return": {"caught": "=error"}}]},
    {"return": "=r"}])");
  flow[1]["whatsapp"] = parse(send);
  Outcome mixed = run(flow);
  // Nine logged messages and one queued e-mail make ten, which uses up the cap of 10, although the
  // e-mail is of the other service.
  EXPECT_EQ(ended(mixed),
            "resource-exhausted /scripts/s/steps/1/whatsapp: the app sent its 10 WhatsApp messages "
            "of today: its admin raises the number in the app's settings, under Secrets");
  // The refusal does not take back what the run queued before it.
  auto queued = outbox->take();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].function, "mail.send");
}

TEST_F(CallSteps, ABeforeTriggersRunQueuesNothing) {
  mail_account();
  whatsapp_account(200);
  // Both accounts are set up by now, so the refusals below come from the kind of trigger and not
  // from missing settings.
  start(false);
  struct Case {
    const char* kind;
    const char* args;
    std::string ended;
  } cases[] = {
      {"mail", R"({"to": "=who", "subject": "Hello", "text": "Hi"})",
       "failed-precondition /scripts/s/steps/1/mail: a `before*` script only reads: send with "
       "mail.send from an `after*` one"},
      {"whatsapp",
       R"({"to": "+33612345678", "template": "order_ready", "language": "fr", "params": [3]})",
       "failed-precondition /scripts/s/steps/1/whatsapp: a `before*` script only reads: send with "
       "whatsapp.send_template from an `after*` one"},
      // The message's own faults are told first.
      {"mail", R"({"to": "=who", "text": "Hi"})",
       "invalid-argument /scripts/s/steps/1/mail: the message: missing field `subject`"},
      {"whatsapp", R"({"to": "0612345678", "text": "Hi"})",
       "invalid-argument /scripts/s/steps/1/whatsapp: \"0612345678\": give the number with its "
       "country code, `+33612345678`"},
  };
  // Each ended as told (the reader's own words may follow).
  for (const auto& c : cases) {
    const std::string got = ended(one(c.kind, parse(c.args)));
    EXPECT_EQ(got.rfind(c.ended, 0), 0u) << got;
  }
  EXPECT_EQ(outbox->len(), 0u);
}

TEST_F(CallSteps, AnUnknownCallIsNoStep) {
  // The step is built directly as `Kind::Other`, without going through flow JSON, so it is the
  // runner itself that has to refuse the name.
  flows::Steps steps;
  steps.push_back(
      flows::Step{std::nullopt, flows::Kind{flows::Kind::Other{"fax", {{"to", Value(1)}}}}, {}});
  Outcome o = run_steps(steps);
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error().text(), "/scripts/s/steps/0/fax: no step `fax`");
  EXPECT_EQ(o.result.error().code, store::Code::invalid_argument);
}

TEST_F(CallSteps, DocumentsAreWrittenIntoTheRunsAreas) {
  // The template prints `who`, which the flow passes as `data` and the template reads from
  // `sys.inputs`.
  ASSERT_TRUE(db->set_definition_file("templates/quote.typ", "= Quote for #sys.inputs.who\n").ok());
  Value flow = parse(R"([
    {"set": {"who": "Ada"}},
    {"id": "book", "excel": {"path": "/files/people.xlsx",
       "sheets": {"People": [{"name": "=who", "age": 36}, {"name": "Bo", "age": 7}]},
       "formats": {"age": "0"}}},
    {"id": "doc", "pdf": {"template": "quote.typ", "data": {"who": "=who"}, "to": "/tmp/q.pdf"}},
    {"return": {"book": "=book", "doc": "=doc"}}])");
  Outcome o = run(flow);
  // The number by `People` is its count of rows: Ada and Bo make 2.
  EXPECT_EQ(said(o), R"({"book":{"path":"/files/people.xlsx","sheets":{"People":2}},)"
                     R"("doc":{"path":"/tmp/q.pdf","pages":1}})");
  // An .xlsx file is a ZIP archive, which starts with `PK`, and a PDF starts with `%PDF-`. This
  // proves that real files were written into the areas, not just reported.
  EXPECT_EQ(bytes_of(area("files").string() + "/people.xlsx").substr(0, 2), "PK");
  EXPECT_EQ(bytes_of(area("tmp").string() + "/q.pdf").substr(0, 5), "%PDF-");
  std::vector<std::string> messages;
  for (const auto& e : entries()) messages.emplace_back(e.message());
  EXPECT_EQ(messages, (std::vector<std::string>{"excel.write /files/people.xlsx",
                                                "pdf.render templates/quote.typ"}));
  // A refusal of the body is the step's, which `onError` catches.
  Outcome bad = one("pdf", parse(R"({"template": "quote.typ", "to": "/files/q.txt"})"));
  // The template exists from the steps above, so the extension of `to` is the only fault left to
  // tell.
  EXPECT_EQ(ended(bad),
            "invalid-argument /scripts/s/steps/1/pdf: /files/q.txt: pdf.render writes .pdf files");
}

}  // namespace
}  // namespace velmo_test
