// The pure parts of the SPV calls: records, dates, service error records.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "spv/calls.h"
#include "spv/message.h"
#include "spv/registry.h"
#include "spv/service_error.h"

using namespace norvane;
using namespace norvane::spv;

namespace {

// The expected texts follow the error format of Go's time package, with its reference time as the
// layout. A mismatch names the input left at the point where matching stopped and the layout piece
// wanted there: for "2023-10-05 14:11:08" the day takes "20", then "." is wanted but "23-10-05
// 14:11:08" remains. Range errors quote the input without the layout.
TEST(ParseCreatedAt, RejectsOtherForms) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The three last-or-first-day cases around the year limits fail on the year alone: 3024 is a
  // leap year, so 29.02 exists in it. A signed 64-bit nanosecond count from 1970 runs from
  // September 1677 to April 2262, yet 31.12.1677 and 01.01.2262 are expected to fail although they
  // would still fit.
  std::vector<Case> cases = {
      {"", "empty timestamp"},
      {"2023-10-05 14:11:08",
       R"(parsing time "2023-10-05 14:11:08" as "02.01.2006 15:04:05": cannot parse "23-10-05 14:11:08" as ".")"},
      {"5.10.2023 14:11:08",
       R"(parsing time "5.10.2023 14:11:08" as "02.01.2006 15:04:05": cannot parse "5.10.2023 14:11:08" as "02")"},
      {"05.10.23 14:11:08",
       R"(parsing time "05.10.23 14:11:08" as "02.01.2006 15:04:05": cannot parse "23 14:11:08" as "2006")"},
      {"05.10.2023", R"(parsing time "05.10.2023" as "02.01.2006 15:04:05": cannot parse "" as " ")"},
      {"05.10.2023 14:11", R"(parsing time "05.10.2023 14:11" as "02.01.2006 15:04:05": cannot parse "" as ":")"},
      {"05.13.2023 14:11:08", R"(parsing time "05.13.2023 14:11:08": month out of range)"},
      {"31.04.2023 14:11:08", R"(parsing time "31.04.2023 14:11:08": day out of range)"},
      {"29.02.2023 14:11:08", R"(parsing time "29.02.2023 14:11:08": day out of range)"},
      {"00.02.2023 14:11:08", R"(parsing time "00.02.2023 14:11:08": day out of range)"},
      {"29.02.3024 00:00:00", R"(parsing time "29.02.3024 00:00:00": year out of range)"},
      {"01.01.2262 00:00:00", R"(parsing time "01.01.2262 00:00:00": year out of range)"},
      {"31.12.1677 23:59:59", R"(parsing time "31.12.1677 23:59:59": year out of range)"},
      {"01.01.0000 00:00:00", R"(parsing time "01.01.0000 00:00:00": year out of range)"},
      {"05.10.2023 24:00:00", R"(parsing time "05.10.2023 24:00:00": hour out of range)"},
      {"05.10.2023 14:60:00", R"(parsing time "05.10.2023 14:60:00": minute out of range)"},
      {"05.10.2023 14:11:08 ", R"(parsing time "05.10.2023 14:11:08 ": extra text: " ")"},
      {"05.10.2023T14:11:08",
       R"(parsing time "05.10.2023T14:11:08" as "02.01.2006 15:04:05": cannot parse "T14:11:08" as " ")"},
  };
  for (const auto& c : cases) {
    auto r = ParseCreatedAt(c.in);
    // This must end the test on an accepted input, because the next line reads the error, which
    // exists only on failure.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

// The three records differ in id_solicitare: a string, an explicit null, and no key. The keys
// "extra" and "unknown" have no field to go to and must not make the decode fail.
TEST(MessagesResponse, DecodesEveryField) {
  auto r = decodeMessagesResponse(R"({
    "mesaje": [
      {"data_creare": "05.10.2023 14:11:08", "cif": "12345678", "id_solicitare": "4001",
       "detalii": "Factura cu id_incarcare=4001", "tip": "FACTURA PRIMITA", "id": "3001", "extra": [1, 2]},
      {"data_creare": "06.10.2023 09:00:00", "cif": "87654321", "id_solicitare": null,
       "detalii": "recipisa", "tip": "RECIPISA", "id": "3002"},
      {"id": "3003"}
    ],
    "serial": "1a2b", "cui": "12345678,87654321", "titlu": "Lista Mesaje", "cnp": "1800101000000",
    "unknown": {"nested": true}
  })");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Title, "Lista Mesaje");
  EXPECT_EQ(r->CNP, "1800101000000");
  EXPECT_EQ(r->CUI, "12345678,87654321");
  EXPECT_EQ(r->Serial, "1a2b");
  // The body has no "eroare" key, and an absent string decodes as empty, so callers can test Error
  // for emptiness.
  EXPECT_EQ(r->Error, "");
  ASSERT_EQ(r->Messages.size(), 3u);
  const auto& m = r->Messages[0];
  EXPECT_EQ(m.ID, "3001");
  EXPECT_EQ(m.Details, "Factura cu id_incarcare=4001");
  EXPECT_EQ(m.CIF, "12345678");
  EXPECT_EQ(m.CreatedAt, "05.10.2023 14:11:08");
  EXPECT_EQ(m.RequestID, std::optional<std::string>("4001"));
  EXPECT_EQ(m.Type, "FACTURA PRIMITA");
  // Null and a missing key both give an empty optional, which stays distinct from an empty string.
  // The plain string field Type has no such state and reads "" when its key is missing.
  EXPECT_FALSE(r->Messages[1].RequestID.has_value());
  EXPECT_FALSE(r->Messages[2].RequestID.has_value());
  EXPECT_EQ(r->Messages[2].Type, "");
}

// Decoding is all or nothing: one wrongly typed field in one record fails the whole answer instead
// of dropping the record. Numbers are not turned into strings, so an id of 3001 without quotes is
// refused. HTML, cut-off JSON and an empty body fail through the same result.
TEST(MessagesResponse, WrongTypesFailTheWholeDecode) {
  for (std::string body : {
           R"({"mesaje": [{"id": 3001}]})",
           R"({"mesaje": {"id": "1"}})",
           R"({"eroare": 5})",
           R"({"mesaje": [{"id_solicitare": 12}]})",
           R"({"mesaje": ["x"]})",
           R"([1, 2])",
           R"("text")",
           R"(<html><body>Eroare</body></html>)",
           R"({"mesaje": [)",
           "",
       }) {
    EXPECT_FALSE(decodeMessagesResponse(body)) << body;
  }
  // JSON null leaves fields empty, as does a null list.
  auto r = decodeMessagesResponse(R"({"mesaje": null, "eroare": null, "titlu": "t"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Messages.empty());
  EXPECT_EQ(r->Title, "t");
}

TEST(MessagesResponse, RoundTripsThroughJSON) {
  MessagesResponse r;
  r.Title = "T";
  // The values are positional: id, details, CIF, creation time, request id, type. Most are plain
  // strings, so a changed field order would still compile and put values in the wrong place.
  r.Messages.push_back({"1", "d", "123", "05.10.2023 14:11:08", std::nullopt, "RECIPISA"});
  r.Messages.push_back({"2", "d2", "456", "06.10.2023 14:11:08", "77", "FACTURA TRIMISA"});
  auto j = toJSON(r);
  EXPECT_TRUE(j["mesaje"][0]["id_solicitare"].is_null());
  auto back = decodeMessagesResponse(j.dump());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Messages.size(), 2u);
  EXPECT_EQ(back->Messages[1].RequestID, std::optional<std::string>("77"));
  EXPECT_EQ(back->Messages[1].Type, "FACTURA TRIMISA");
}

// Either sign is enough: a JSON content type, whatever its letter case or parameters, or a body
// whose first character after white space is "{". So "application/json" with a PDF body counts,
// while "%PDF-1.4\n{" sent as a PDF does not, since its brace comes later.
TEST(ServiceError, LooksLikeServiceError) {
  struct Case {
    std::string type, body;
    bool want;
  };
  std::vector<Case> cases = {
      {"application/json", "%PDF-1.4", true},    {"Application/JSON;charset=UTF-8", "", true},
      {"", " \n\t{\"eroare\":\"x\"}", true},     {"application/pdf", "{", true},
      {"application/pdf", "%PDF-1.4\n{", false}, {"", "", false},
      {"text/html", "<html>{</html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeServiceError(c.type, c.body), c.want) << c.type << " " << c.body;
}

// Success here means that a service message was found, and the value is its text: title and error
// joined by " - ", or the error alone without the separator. Valid JSON with no message fails with
// "unexpected JSON response", while a body that does not decode, wrong types included, fails with
// "unexpected response".
TEST(ServiceError, ParseServiceError) {
  auto both = parseServiceError(R"({"titlu": "Descarcare mesaj", "eroare": "Nu exista mesaj", "x": 1})");
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, "Descarcare mesaj - Nu exista mesaj");
  auto only = parseServiceError(R"({"eroare": "Nu exista mesaj"})");
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, "Nu exista mesaj");
  auto empty = parseServiceError("{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected JSON response: {}");
  auto bad = parseServiceError("{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("unexpected response: ")) << bad.error().text();
  // The decoder's own error is kept as the cause, so the reason for the failure is not lost behind
  // the general text.
  ASSERT_NE(bad.error().cause(), nullptr);
  auto wrongType = parseServiceError(R"({"eroare": 7})");
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(wrongType.error().text().starts_with("unexpected response: ")) << wrongType.error().text();
}

// Errors are matched by identity, not by text: an error built from the same words is not
// ErrServerError. Wrapping keeps both the identity and the numeric code, so callers further up can
// still branch on 503.
TEST(ServiceError, ServerErrorCarriesIdentityAndStatus) {
  auto e = serverError(503, "503 Service Unavailable");
  EXPECT_EQ(e.text(), "server error: 503 Service Unavailable");
  EXPECT_TRUE(e.is(ErrServerError));
  EXPECT_EQ(e.code(), 503);
  auto wrapped = core::Error::wrap("poll", e);
  EXPECT_TRUE(wrapped.is(ErrServerError));
  EXPECT_EQ(wrapped.code(), 503);
  EXPECT_FALSE(core::Error("server error: 503 Service Unavailable").is(ErrServerError));
  EXPECT_EQ(ErrNoMessagesInPeriod.text(), "no messages in period");
  EXPECT_FALSE(core::Error("no messages in period").is(ErrNoMessagesInPeriod));
}

// A null session and a session without a client give the same error. The two calls report it
// differently: FetchMessagesWithSession in an error member beside its other results,
// DownloadMessage as a failed result.
TEST(Calls, NoSessionAndBadArgumentsFailBeforeAnyRequest) {
  auto ctx = core::Context::background();
  auto r = FetchMessagesWithSession(ctx, nullptr, 3, "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "session missing HTTP client");
  Session empty;
  r = FetchMessagesWithSession(ctx, &empty, 3, "");
  EXPECT_EQ(r.error->text(), "session missing HTTP client");
  auto d = DownloadMessage(ctx, &empty, "1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "session missing HTTP client");
  d = DownloadMessage(ctx, nullptr, "1");
  EXPECT_EQ(d.error().text(), "session missing HTTP client");
}

// Surrounding spaces and the closing slash are removed from the base address, so a path starting
// with "/" can be appended without doubling it. The built-in default is checked only for its form,
// because its value is a build setting.
TEST(Endpoints, ConfiguredAddressOverridesTheBuildSetting) {
  EXPECT_FALSE(spvBaseURL("").empty());
  EXPECT_FALSE(spvBaseURL("").ends_with('/'));
  EXPECT_EQ(spvBaseURL(" https://127.0.0.1:8443/ "), "https://127.0.0.1:8443");

  // The registry path is added only when the address has no path of its own; a lone "/" counts as
  // none. An address with a path, such as /custom/path, is used unchanged.
  EXPECT_TRUE(registryURL("").ends_with("/api/PlatitorTvaRest/v9/tva")) << registryURL("");
  EXPECT_EQ(registryURL("https://127.0.0.1:9443"), "https://127.0.0.1:9443/api/PlatitorTvaRest/v9/tva");
  EXPECT_EQ(registryURL("https://127.0.0.1:9443/"), "https://127.0.0.1:9443/api/PlatitorTvaRest/v9/tva");
  EXPECT_EQ(registryURL("https://127.0.0.1:9443/custom/path"), "https://127.0.0.1:9443/custom/path");
}

TEST(Registry, NothingToAskSendsNothing) {
  // An address nobody listens on: any request would fail.
  Endpoints where;
  where.registryURL = "https://127.0.0.1:1";
  // The second list holds only entries that give no usable number: blanks, a doubled RO prefix,
  // zero, a negative, letters, and a prefix without digits. They are skipped, not reported, so the
  // lookup succeeds with an empty result.
  for (std::vector<std::string> in : {std::vector<std::string>{}, {"", "  ", "RORO5", "0", "-7", "abc", "RO"}}) {
    auto r = LookupCompanyNames(in, where);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
  }
}

}  // namespace
