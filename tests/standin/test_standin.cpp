// The reference backend driven as a real HTTPS server through libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "archive-standin/tls_material.hpp"
#include "archive-standin/upload_receiver.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps the transport result apart from the HTTP status: when the handshake fails or the
// connection is dropped, code tells why and status stays 0. json_body parses on each call and
// throws on a body that is not JSON, so tests for plain text read body directly.
struct Response {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    json json_body() const { return json::parse(body); }
};

struct UploadFile {
    std::string name;
    std::string folder;
    std::string content;
};

// libcurl may deliver one body in several calls, so the data is appended. Returning any other
// number than size * count would make libcurl abort the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One HTTPS request at a time against a URL, trusting the given CA file only.
class Request {
  public:
    Request(const std::string& url, const fs::path& ca) : url_(url), ca_(ca.string()) {}
    // This body runs before the members are destroyed, so the header list and the form are freed
    // after the transfer but while the curl handle still exists. Both calls accept null, which
    // covers requests without headers or files.
    ~Request() {
        curl_slist_free_all(headers_);
        curl_mime_free(mime_);
    }

    Request& bearer(const std::string& token) { return header("Authorization: Bearer " + token); }
    // curl_slist_append copies the line, so the temporary string built by bearer may go away at
    // once. Repeated calls add headers in order.
    Request& header(const std::string& line) {
        headers_ = curl_slist_append(headers_, line.c_str());
        return *this;
    }
    Request& post(std::string body) {
        // An engaged but empty body still counts as a body: post("") sends a POST with no content,
        // whereas a request that never called post or files goes out as a GET.
        body_ = std::move(body);
        return header("Content-Type: application/json");
    }
    Request& timeout_ms(long ms) {
        timeout_ms_ = ms;
        return *this;
    }
    // The multiple-upload form, in the field names the uploader sends.
    Request& files(const std::vector<UploadFile>& files) {
        // The form is tied to this request's curl handle. Each file adds three parts that share
        // its index, so the first one gives Files[0].File, Files[0].RelativeFolderPath and
        // files[0].Type.
        mime_ = curl_mime_init(curl_.get());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string prefix = "Files[" + std::to_string(i) + "].";
            curl_mimepart* file = curl_mime_addpart(mime_);
            curl_mime_name(file, (prefix + "File").c_str());
            curl_mime_filename(file, files[i].name.c_str());
            curl_mime_type(file, "application/octet-stream");
            // The explicit size lets content with NUL bytes, or none at all, go through unchanged.
            // libcurl copies the data, so the vector need not outlive this call.
            curl_mime_data(file, files[i].content.data(), files[i].content.size());
            text_part("Files[" + std::to_string(i) + "].RelativeFolderPath", files[i].folder);
            // This prefix starts with a lower-case letter, unlike the other two. The upload test
            // expects the server to record the type sent under exactly this spelling.
            text_part("files[" + std::to_string(i) + "].Type", "ToBrovik");
        }
        return *this;
    }

    Response send() {
        Response response;
        CURL* curl = curl_.get();
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms_);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
        // libcurl keeps only the pointer to these fields, so the text must live in the member
        // until the transfer is over. No size is set, which means the body ends at its first NUL;
        // the JSON sent here has none.
        if (body_) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_->c_str());
        }
        if (mime_ != nullptr) {
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime_);
        }
        response.code = curl_easy_perform(curl);
        // Asked for even after a failed transfer; without a response the status is 0.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        return response;
    }

  private:
    void text_part(const std::string& name, const std::string& value) {
        curl_mimepart* part = curl_mime_addpart(mime_);
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
    }

    // The unique_ptr makes a Request impossible to copy, and the declared destructor leaves it
    // without a move. Helpers such as at can still return one because the object is built directly
    // in its final place. The chained setters return references, so a chain on a temporary must
    // end in send within the same expression.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_{curl_easy_init(), &curl_easy_cleanup};
    std::string url_;
    std::string ca_;
    curl_slist* headers_ = nullptr;
    curl_mime* mime_ = nullptr;
    std::optional<std::string> body_;
    // Limits the whole transfer, so a server that hangs fails a test after 30 seconds instead of
    // blocking the run.
    long timeout_ms_ = 30000;
};

constexpr const char* TOKEN = "test-token-4711";

// GoogleTest builds a new fixture for each test, so every TEST_F has a Standin of its own, and
// scripts, tokens, counters and stored files do not carry over. Tests that need other start flags
// use TEST and create their own Standin.
class StandinTest : public ::testing::Test {
  protected:
    Request at(const std::string& path) {
        return Request(standin_.base_url() + path, standin_.ca_file());
    }
    Response validate(const std::string& token) {
        return at("/api/auth/validate").bearer(token).send();
    }
    Response upload(const std::vector<UploadFile>& files, const std::string& token = TOKEN) {
        return at("/api/upload/multiple").bearer(token).files(files).send();
    }

    // The token is known to the server from the start, so most tests can skip the sign-in.
    Standin standin_{{"--token", TOKEN}};
};

// The fixed seed gives the same bytes in every run, so a failure can be repeated. Any byte value
// may occur, including NUL and line ends.
std::string random_bytes(std::size_t size) {
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// ---- TLS ----------------------------------------------------------------------

TEST_F(StandinTest, ServesTlsForBothCertificateNamesWithTheWrittenCa) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        // The address is put together by hand to vary the host: libcurl checks the name in the URL
        // against the certificate, so both spellings have to be covered by it.
        const std::string url = "https://" + host + ":" + std::to_string(standin_.port()) +
                                "/uploadservicetest/api/auth/validate";
        const Response response = Request(url, standin_.ca_file()).bearer(TOKEN).send();
        EXPECT_EQ(response.code, CURLE_OK) << host;
        EXPECT_EQ(response.status, 200) << host;
    }
}

TEST_F(StandinTest, EveryStartHasItsOwnCa) {
    Standin other;
    EXPECT_NE(read_file(other.ca_file()), read_file(standin_.ca_file()));
    // Connects to one server with the CA of the other. Verification fails during the handshake,
    // before any HTTP is exchanged, so the transport code is what counts.
    const Response response =
        Request(standin_.base_url() + "/api/auth/validate", other.ca_file()).bearer(TOKEN).send();
    EXPECT_EQ(response.code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(StandinTls, ServesAGivenCertificateAndPublishesItAsTheCa) {
    TempDir dir;
    const auto material = standin::generate_tls_material();
    // The server's certificate comes first and the CA that signed it second, the order a TLS chain
    // needs. The published CA file must be this whole file byte for byte, and it serves the client
    // as its trust file.
    write_file(dir / "cert.pem", material.cert_pem + material.ca_pem);
    write_file(dir / "key.pem", material.key_pem);
    Standin standin({"--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string(),
                     "--token", TOKEN});
    EXPECT_EQ(read_file(standin.ca_file()), material.cert_pem + material.ca_pem);
    const Response response =
        Request(standin.base_url() + "/api/auth/validate", standin.ca_file()).bearer(TOKEN).send();
    EXPECT_EQ(response.code, CURLE_OK);
    EXPECT_EQ(response.status, 200);
}

TEST(StandinStart, RefusesBadCommandLinesBeforeServing) {
    TempDir dir;
    const std::string data = (dir / "data").string();
    // In turn: no arguments, an unknown flag, a status that is not a number, a script for an
    // unknown endpoint, and a certificate without its key. Each must end with exit code 2 and a
    // message on the error stream, before the data directory is created.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--data-dir", data, "--bogus", "1"},
          std::vector<std::string>{"--data-dir", data, "--script", "upload=50x"},
          std::vector<std::string>{"--data-dir", data, "--script", "nowhere=500"},
          std::vector<std::string>{"--data-dir", data, "--cert", data}}) {
        const ProcessResult result = run_program(TARVEL_STANDIN_EXE, args);
        EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_FALSE(result.err.empty());
        EXPECT_EQ(result.out.find("LISTENING"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "data"));
    }
}

// ---- Sign-in --------------------------------------------------------------------

TEST_F(StandinTest, SignInByMailedLinkIssuesAWorkingToken) {
    // Follows the sign-in in its required order: initiate returns a guid, polling with it is
    // refused while the link is unopened, opening the link confirms the activation, and the next
    // poll hands out the token.
    const Response initiate =
        at("/api/auth/initiate").post(R"({"Email": "anna@example.com"})").send();
    ASSERT_EQ(initiate.status, 200);
    const std::string guid = initiate.json_body().at("activationGuid");
    // The pattern is that of a random, version 4 UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    const Response pending = at("/api/auth/token?guid=" + guid).send();
    EXPECT_EQ(pending.status, 400);
    EXPECT_EQ(pending.json_body().at("message"), "Authentication not yet completed");

    const std::string link = read_file(standin_.data_dir() / "mailbox" / (guid + ".txt"));
    EXPECT_EQ(link, standin_.base_url() + "/confirm?guid=" + guid + "\n");
    // The mailbox file ends in a newline, which must not become part of the URL.
    const Response confirmed = Request(link.substr(0, link.size() - 1), standin_.ca_file()).send();
    EXPECT_EQ(confirmed.status, 200);

    const Response issued = at("/api/auth/token?guid=" + guid).send();
    ASSERT_EQ(issued.status, 200);
    const std::string token = issued.json_body().at("token");
    EXPECT_FALSE(token.empty());
    // Polling again returns the same token rather than a new one, so a client that lost the first
    // answer can repeat the call.
    EXPECT_EQ(at("/api/auth/token?guid=" + guid).send().json_body().at("token"), token);

    const Response valid = validate(token);
    EXPECT_EQ(valid.status, 200);
    EXPECT_TRUE(valid.json_body().contains("profileTimeStamp"));
    EXPECT_EQ(standin_.output().find(token), std::string::npos);

    // An empty control request changes nothing and returns the server's record, which is how the
    // tests look at its state.
    const json record = standin_.control({});
    ASSERT_EQ(record.at("activations").size(), 1u);
    EXPECT_EQ(record["activations"][0].at("email"), "anna@example.com");
    EXPECT_EQ(record["activations"][0].at("state"), "confirmed");
}

TEST_F(StandinTest, TokenPollAnswersUnknownActivations) {
    // A poll without any guid must be answered like one with a guid that was never issued.
    for (const std::string query : {"?guid=00000000-0000-4000-8000-000000000000", ""}) {
        const Response response = at("/api/auth/token" + query).send();
        EXPECT_EQ(response.status, 400) << query;
        EXPECT_EQ(response.json_body().at("message"), "Unknown activation") << query;
    }
}

TEST_F(StandinTest, InitiateWithoutAnAddressIsRefused) {
    for (const std::string body :
         {R"({})", R"({"Email": 5})", R"({"Email": "nobody"})", "not json"}) {
        EXPECT_EQ(at("/api/auth/initiate").post(body).send().status, 400) << body;
    }
    EXPECT_TRUE(fs::is_empty(standin_.data_dir() / "mailbox"));
}

TEST(StandinSignIn, AutoConfirmHandsOutTheTokenAtTheFirstPoll) {
    // With this flag no link is opened, so the first poll already succeeds. The token it returns
    // is then tried on a real call.
    Standin standin({"--auto-confirm"});
    const fs::path ca = standin.ca_file();
    const std::string guid = Request(standin.base_url() + "/api/auth/initiate", ca)
                                 .post(R"({"Email": "b@example.com"})")
                                 .send()
                                 .json_body()
                                 .at("activationGuid");
    const Response issued = Request(standin.base_url() + "/api/auth/token?guid=" + guid, ca).send();
    ASSERT_EQ(issued.status, 200);
    EXPECT_EQ(Request(standin.base_url() + "/api/auth/validate", ca)
                  .bearer(issued.json_body().at("token"))
                  .send()
                  .status,
              200);
}

TEST(StandinSignIn, PollsFasterThanTheMinimumIntervalGet429) {
    // Ten minutes is far longer than the test can take, so the second poll falls inside the
    // interval even on a slow machine. The first one gets the ordinary 400 for an unknown guid yet
    // still starts the interval, and the refused poll is counted as well.
    Standin standin({"--min-poll-interval-ms", "600000"});
    const fs::path ca = standin.ca_file();
    const std::string url = standin.base_url() + "/api/auth/token?guid=unknown";
    EXPECT_EQ(Request(url, ca).send().status, 400);
    EXPECT_EQ(Request(url, ca).send().status, 429);
    EXPECT_EQ(standin.control({})["requests"]["token"], 2);
}

TEST_F(StandinTest, ControlConfirmsActivationsAndRefusesUnknownOnes) {
    const std::string guid = at("/api/auth/initiate")
                                 .post(R"({"Email": "c@example.com"})")
                                 .send()
                                 .json_body()
                                 .at("activationGuid");
    // A refused confirmation must leave the pending activation alone, which the 400 on the next
    // poll shows.
    EXPECT_THROW(standin_.control({{"confirm", {"no-such-guid"}}}), std::runtime_error);
    EXPECT_EQ(at("/api/auth/token?guid=" + guid).send().status, 400);
    standin_.control({{"confirm", {guid}}});
    EXPECT_EQ(at("/api/auth/token?guid=" + guid).send().status, 200);
}

// ---- Tokens and sessions -----------------------------------------------------------

TEST_F(StandinTest, CallsWithoutAValidTokenGet401) {
    struct Case {
        const char* path;
        bool post;
    };
    for (const Case& c :
         {Case{"/api/auth/validate", false}, Case{"/api/configuration/profiles", false},
          Case{"/api/sessions/deactivate", true}}) {
        // Every path is tried without an Authorization header and with a wrong token, six requests
        // in all.
        for (const std::optional<std::string>& token :
             {std::optional<std::string>{}, std::optional<std::string>{"wrong-token"}}) {
            Request request = at(c.path);
            if (token) {
                request.bearer(*token);
            }
            if (c.post) {
                // Deactivation is a POST, so the empty body is there to select the method.
                request.post("");
            }
            const Response response = request.send();
            EXPECT_EQ(response.status, 401) << c.path << " " << token.value_or("(none)");
        }
    }
    EXPECT_EQ(upload({{"a.pdf", "Scans", "x"}}, "wrong-token").status, 401);
    EXPECT_TRUE(test::files_below(standin_.archive_dir()).empty());
}

TEST_F(StandinTest, DeactivatedSessionAnswers403SessionInactive) {
    const Response ended = at("/api/sessions/deactivate").bearer(TOKEN).post("").send();
    EXPECT_EQ(ended.status, 204);
    // An ended session answers 403 with its own error code, not the 401 of an unknown token, so a
    // client can tell the two apart. Validation, upload and configuration must agree on this.
    for (const Response& response : {validate(TOKEN), upload({{"a.pdf", "Scans", "x"}}),
                                     at("/api/configuration/profiles").bearer(TOKEN).send()}) {
        EXPECT_EQ(response.status, 403);
        EXPECT_EQ(response.json_body().at("error"), "SESSION_INACTIVE");
    }
}

TEST_F(StandinTest, ControlAddsAndDeactivatesTokens) {
    EXPECT_EQ(validate("added").status, 401);
    standin_.control({{"add_tokens", {"added"}}});
    EXPECT_EQ(validate("added").status, 200);
    // Deactivating a token the server never knew is allowed: it then counts as inactive and gets
    // 403 instead of 401. Other tokens, such as the one from the start flags, keep working.
    standin_.control({{"deactivate_tokens", {"added", "never-known"}}});
    EXPECT_EQ(validate("added").status, 403);
    EXPECT_EQ(validate("never-known").json_body().at("error"), "SESSION_INACTIVE");
    EXPECT_EQ(validate(TOKEN).status, 200);
}

TEST_F(StandinTest, ProfileTimestampShowsInValidateAndTheProfileFile) {
    standin_.control({{"profile_timestamp", "2025-06-01T12:00:00Z"}});
    EXPECT_EQ(validate(TOKEN).json_body().at("profileTimeStamp"), "2025-06-01T12:00:00Z");
    const Response profiles = at("/api/configuration/profiles").bearer(TOKEN).send();
    EXPECT_EQ(profiles.status, 200);
    EXPECT_NE(profiles.body.find("<Profiles timeStamp=\"2025-06-01T12:00:00Z\">"),
              std::string::npos);
    // A null clears the timestamp, but the member stays in the answer with the value null.
    standin_.control({{"profile_timestamp", nullptr}});
    EXPECT_TRUE(validate(TOKEN).json_body().at("profileTimeStamp").is_null());
}

// ---- Uploads -------------------------------------------------------------------

TEST_F(StandinTest, UploadStoresFilesBelowTheirFoldersAndAnswersInOrder) {
    // 3145745 bytes: large enough to arrive in many pieces, and with a remainder of 17 so that the
    // last piece is not a full block.
    const std::string big = random_bytes(3 * 1024 * 1024 + 17);
    const Response response = upload({{"a.pdf", "Scans/2024", "first"},
                                      {"big.tif", "Integrations/Stratech", big},
                                      {"empty.txt", "E-mail", ""}});
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.json_body(), json::parse(R"([{"success": true, "error": null},
        {"success": true, "error": null}, {"success": true, "error": null}])"));
    EXPECT_EQ(read_file(standin_.archive_dir() / "Scans/2024/a.pdf"), "first");
    EXPECT_EQ(read_file(standin_.archive_dir() / "Integrations/Stratech/big.tif"), big);
    EXPECT_EQ(read_file(standin_.archive_dir() / "E-mail/empty.txt"), "");
    // Nothing may remain here once the request is answered. The directory itself must exist, since
    // is_empty throws on a missing path.
    EXPECT_TRUE(fs::is_empty(standin_.data_dir() / "incoming"));

    const json uploads = standin_.control({})["uploads"];
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[1].at("name"), "big.tif");
    EXPECT_EQ(uploads[1].at("folder"), "Integrations/Stratech");
    EXPECT_EQ(uploads[1].at("type"), "ToBrovik");
    EXPECT_EQ(uploads[1].at("content_type"), "application/octet-stream");
    EXPECT_EQ(uploads[1].at("size"), big.size());
}

TEST_F(StandinTest, HostilePathsAreRefusedPerFileAndNothingLeavesTheArchive) {
    // Only the first file is acceptable. The others try to climb out with dots, an absolute path
    // or backslashes, in the folder or in the name, or give no folder. They share one request,
    // which shows that a refusal concerns its own file and leaves the accepted one stored.
    const std::vector<UploadFile> files{
        {"ok.pdf", "Scans", "fine"},
        {"up.pdf", "../outside", "x"},
        {"deep.pdf", "Scans/../../../outside", "x"},
        {"abs.pdf", "/tmp/outside", "x"},
        {"back.pdf", "Scans\\..\\..", "x"},
        {"../name.pdf", "Scans", "x"},
        {"a\\b.pdf", "Scans", "x"},
        {"..", "Scans", "x"},
        {"empty-folder.pdf", "", "x"},
    };
    const json answer = upload(files).json_body();
    ASSERT_EQ(answer.size(), files.size());
    EXPECT_EQ(answer[0].at("success"), true);
    for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_EQ(answer[i].at("success"), false) << files[i].name;
        EXPECT_TRUE(answer[i].at("error").is_string()) << files[i].name;
    }
    // Entry 1 fails because of its folder and entry 5, ../name.pdf, because of its name, so the
    // two reasons stay distinct.
    EXPECT_EQ(answer[1].at("error"), "Invalid relative folder path");
    EXPECT_EQ(answer[5].at("error"), "Invalid file name");
    EXPECT_EQ(test::files_below(standin_.archive_dir()), std::vector<std::string>{"Scans/ok.pdf"});
    // Looking at the whole data directory also catches a file written beside the archive or left
    // over from receiving it.
    EXPECT_EQ(test::files_below(standin_.data_dir()),
              (std::vector<std::string>{"archive/Scans/ok.pdf", "ca.pem"}));
}

TEST_F(StandinTest, ASymbolicLinkInsideTheArchiveCannotCarryAFileOut) {
    TempDir outside;
    // Linked/sub is harmless as text and would pass the folder rules, so the refusal has to come
    // from looking at what is really on disk.
    fs::create_symlink(outside.path(), standin_.archive_dir() / "Linked");
    const json answer = upload({{"a.pdf", "Linked/sub", "x"}}).json_body();
    EXPECT_EQ(answer[0].at("success"), false);
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(StandinPaths, SafeFolderAndFileNameRules) {
    struct Case {
        const char* text;
        bool folder_ok;
        bool name_ok;
    };
    // A folder may have several parts, a file name just one, so Scans/2024 passes only as a
    // folder. Empty parts, as in a//b or a/, are refused, and so are backslashes and control
    // characters. Three dots are an ordinary name; only one or two have a special meaning.
    for (const Case& c :
         {Case{"Scans", true, true}, Case{"Scans/2024", true, false}, Case{"", false, false},
          Case{".", false, false}, Case{"..", false, false}, Case{"a/../b", false, false},
          Case{"a//b", false, false}, Case{"a/", false, false}, Case{"/etc", false, false},
          Case{"a\\b", false, false}, Case{"a\tb", false, false}, Case{"...", true, true},
          Case{"retry1__a.pdf", true, true}}) {
        const auto folder = standin::safe_folder(c.text);
        EXPECT_EQ(folder.has_value(), c.folder_ok) << c.text;
        EXPECT_EQ(standin::safe_file_name(c.text), c.name_ok) << c.text;
    }
    EXPECT_EQ(standin::safe_folder("Integrations/Stratech")->generic_string(),
              "Integrations/Stratech");
}

TEST_F(StandinTest, RefusedFilesGetTheirReasonAndAreNotStored) {
    // Maps a file name to the reason its upload is refused with. Sending null for the same name,
    // as further down, lifts the refusal.
    standin_.control({{"refuse", {{"bad.pdf", "Unsupported document"}}}});
    const json answer = upload({{"good.pdf", "Scans", "1"}, {"bad.pdf", "Scans", "2"}}).json_body();
    EXPECT_EQ(answer, json::parse(R"([{"success": true, "error": null},
        {"success": false, "error": "Unsupported document"}])"));
    EXPECT_EQ(test::files_below(standin_.archive_dir()),
              std::vector<std::string>{"Scans/good.pdf"});

    standin_.control({{"refuse", {{"bad.pdf", nullptr}}}});
    EXPECT_EQ(upload({{"bad.pdf", "Scans", "2"}}).json_body()[0].at("success"), true);
}

TEST(StandinUpload, RefusalsAndAnswerLimitFromFlags) {
    // The limit shortens the answer, not the work: only the entry for x.pdf comes back, yet y.pdf
    // is stored although the client never hears of it.
    Standin standin(
        {"--token", TOKEN, "--refuse", "x.pdf=Too large for the archive", "--answer-limit", "1"});
    const json answer = Request(standin.base_url() + "/api/upload/multiple", standin.ca_file())
                            .bearer(TOKEN)
                            .files({{"x.pdf", "Scans", "1"}, {"y.pdf", "Scans", "2"}})
                            .send()
                            .json_body();
    EXPECT_EQ(answer, json::parse(R"([{"success": false, "error": "Too large for the archive"}])"));
    EXPECT_TRUE(fs::exists(standin.archive_dir() / "Scans/y.pdf"));
}

TEST_F(StandinTest, UploadWithoutMultipartBodyIsABadRequest) {
    EXPECT_EQ(at("/api/upload/multiple").bearer(TOKEN).post("[]").send().status, 400);
}

// ---- Faults ----------------------------------------------------------------------

TEST_F(StandinTest, ScriptedStatusesAreTakenOneRequestAtATime) {
    // Scripted entries are used up in order, one per upload. A 503 is answered without storing
    // anything, while a plain 200 lets the request run as usual, so the third upload stores a.pdf.
    // The fourth finds the script empty and is handled normally. All four are counted.
    standin_.control({{"script", {{"upload", {503, 503, 200}}}}});
    for (int expected : {503, 503}) {
        const Response response = upload({{"a.pdf", "Scans", "x"}});
        EXPECT_EQ(response.status, expected);
        EXPECT_EQ(response.json_body().at("message"),
                  "Scripted status " + std::to_string(expected));
        EXPECT_TRUE(test::files_below(standin_.archive_dir()).empty());
    }
    EXPECT_EQ(upload({{"a.pdf", "Scans", "x"}}).status, 200);
    EXPECT_EQ(upload({{"b.pdf", "Scans", "x"}}).status, 200);
    EXPECT_EQ(test::files_below(standin_.archive_dir()),
              (std::vector<std::string>{"Scans/a.pdf", "Scans/b.pdf"}));
    EXPECT_EQ(standin_.control({})["requests"]["upload"], 4);
}

TEST_F(StandinTest, ScriptedBodiesAndDroppedConnections) {
    // Shows the three forms an entry can take: a status with a JSON body, a status with a string
    // that is sent as plain text, and the word drop. In these nested braces a list of pairs that
    // start with a string becomes a JSON object and any other list an array, so the number of
    // braces matters.
    standin_.control({{"script",
                       {{"validate",
                         {{{"status", 403}, {"body", {{"error", "forbidden"}}}},
                          {{"status", 200}, {"body", "plain text"}},
                          "drop"}}}}});
    const Response forbidden = validate(TOKEN);
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.json_body(), json::parse(R"({"error": "forbidden"})"));
    const Response text = validate(TOKEN);
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.body, "plain text");
    // A drop closes the connection without sending a byte, which libcurl reports as an empty
    // reply. The call after it finds the script used up.
    EXPECT_EQ(validate(TOKEN).code, CURLE_GOT_NOTHING);
    EXPECT_EQ(validate(TOKEN).status, 200);
}

TEST(StandinFaults, ScriptFlagIncludesDrops) {
    // The flag takes the same entries as the control request, separated by commas after the
    // endpoint's name.
    Standin standin({"--token", TOKEN, "--script", "deactivate=500,drop"});
    const auto deactivate = [&] {
        return Request(standin.base_url() + "/api/sessions/deactivate", standin.ca_file())
            .bearer(TOKEN)
            .post("")
            .send();
    };
    EXPECT_EQ(deactivate().status, 500);
    EXPECT_EQ(deactivate().code, CURLE_GOT_NOTHING);
    EXPECT_EQ(deactivate().status, 204);
}

TEST_F(StandinTest, DelayedAnswerOutlastsAShortClientTimeout) {
    // The delay of 20 seconds is far beyond the client's 300 ms, so the outcome does not depend on
    // the machine's speed. Setting it to 0 removes it again.
    standin_.control({{"delay_ms", {{"validate", 20000}}}});
    EXPECT_EQ(at("/api/auth/validate").bearer(TOKEN).timeout_ms(300).send().code,
              CURLE_OPERATION_TIMEDOUT);
    standin_.control({{"delay_ms", {{"validate", 0}}}});
    EXPECT_EQ(validate(TOKEN).status, 200);
}

TEST_F(StandinTest, MalformedControlRequestsChangeNothing) {
    // Each request joins a valid part with an invalid one: an unknown member, an unknown endpoint,
    // a negative delay, 42 as a status, and a refusal reason that is not text. A request is
    // applied whole or not at all, so the upload afterwards must not get the valid 503, and the
    // token t must stay unknown.
    for (const json& request :
         {json{{"script", {{"upload", {503}}}}, {"no_such_member", 1}},
          json{{"script", {{"upload", {503}}, {"nowhere", {500}}}}},
          json{{"script", {{"upload", {503}}}}, {"delay_ms", {{"upload", -1}}}},
          json{{"script", {{"upload", {503, 42}}}}},
          json{{"add_tokens", {"t"}}, {"refuse", {{"a.pdf", 5}}}}}) {
        EXPECT_THROW(standin_.control(request), std::runtime_error) << request.dump();
    }
    EXPECT_EQ(upload({{"a.pdf", "Scans", "x"}}).status, 200);
    EXPECT_EQ(validate("t").status, 401);
}

// ---- Record and log -----------------------------------------------------------------

TEST_F(StandinTest, RecordKeepsHeadersButNeverTheToken) {
    at("/api/auth/validate").bearer(TOKEN).header("BV-FROM-APP: Brovik Tarvel").send();
    const json record = standin_.control({});
    EXPECT_EQ(record["requests"]["validate"], 1);
    const json& headers = record["last_headers"]["validate"];
    EXPECT_EQ(headers.at("BV-FROM-APP"), "Brovik Tarvel");
    // The header stays visible as sent except for its secret part, so a test can still see that a
    // token was there. The search through the whole record then rules out a copy elsewhere.
    EXPECT_EQ(headers.at("Authorization"), "Bearer <redacted>");
    EXPECT_EQ(record.dump().find(TOKEN), std::string::npos);

    standin_.control({{"reset_counters", true}});
    // A reset sets the counter to zero but keeps its entry in the record.
    EXPECT_EQ(standin_.control({})["requests"]["validate"], 0);
}

TEST_F(StandinTest, LogsOneLinePerRequestWithoutQueryOrToken) {
    at("/api/auth/token?guid=secret-guid").send();
    validate(TOKEN);
    at("/nowhere").send();
    const std::string out = standin_.output();
    // The newline right after the status shows that nothing follows it, and the path must stand
    // without its query, since a guid there is enough to fetch a token.
    EXPECT_NE(out.find(" - INFO - GET /uploadservicetest/api/auth/token 400\n"), std::string::npos);
    EXPECT_NE(out.find(" - INFO - GET /uploadservicetest/api/auth/validate 200\n"),
              std::string::npos);
    EXPECT_NE(out.find(" - INFO - GET /uploadservicetest/nowhere 404\n"), std::string::npos);
    EXPECT_EQ(out.find("secret-guid"), std::string::npos);
    EXPECT_EQ(out.find(TOKEN), std::string::npos);
}

TEST_F(StandinTest, UnknownPathsAndWrongMethods) {
    EXPECT_EQ(at("/api/nothing").send().status, 404);
    // The path exists but not for this method, so the answer is 405 rather than the 404 of an
    // unknown path. The control address likewise turns down a GET.
    EXPECT_EQ(at("/api/auth/validate").bearer(TOKEN).post("").send().status, 405);
    EXPECT_EQ(Request(standin_.origin() + "/control", standin_.ca_file()).send().status, 405);
}

// ---- Download host ------------------------------------------------------------------

TEST_F(StandinTest, PublishesTheDefaultCatalogueAndManifest) {
    // The download files lie directly below the origin, outside the path prefix of the API, so
    // base_url cannot be used here.
    const Response catalogue =
        Request(standin_.origin() + "/software/Tarvel_Upload_Folders.txt", standin_.ca_file())
            .send();
    EXPECT_EQ(catalogue.status, 200);
    // The newlines on both sides make sure that the heading, and below it the folder, fill a whole
    // line and are not just part of a longer one.
    EXPECT_NE(catalogue.body.find("\nTarvel_Upload_Folders:\n"), std::string::npos);
    EXPECT_NE(catalogue.body.find("\nUpload Folders/Integrations/Stratech\n"), std::string::npos);
    const Response manifest =
        Request(standin_.origin() + "/software/Latest_Versions.txt", standin_.ca_file()).send();
    EXPECT_EQ(manifest.status, 200);
    EXPECT_TRUE(std::regex_search(
        manifest.body,
        std::regex(
            R"((^|\n)Tarvel_Server: https://127\.0\.0\.1/software/Brovik-Tarvel-Server-Setup-v\d+\.\d+\.\d+\.exe\n)")));
}

TEST(StandinDownloads, ServesGivenFilesAsTheyAreNow) {
    TempDir dir;
    // The file starts with a UTF-8 byte order mark, which has to reach the client unchanged.
    write_file(dir / "versions.txt", "\xEF\xBB\xBFTarvel_Server: https://127.0.0.1/x-v1.3.0.exe\n");
    write_file(dir / "folders.txt", "Tarvel_Upload_Folders:\nUpload Folders/Only\n");
    Standin standin({"--versions-file", (dir / "versions.txt").string(), "--folders-file",
                     (dir / "folders.txt").string()});
    const auto get = [&](const std::string& path) {
        return Request(standin.origin() + path, standin.ca_file()).send().body;
    };
    EXPECT_EQ(get("/software/Latest_Versions.txt"), read_file(dir / "versions.txt"));
    EXPECT_EQ(get("/software/Tarvel_Upload_Folders.txt"), read_file(dir / "folders.txt"));
    // The file is rewritten while the server runs. The new text must come back, so the content has
    // to be read for each request and not kept from the start.
    write_file(dir / "folders.txt", "Tarvel_Upload_Folders:\nUpload Folders/Changed\n");
    EXPECT_EQ(get("/software/Tarvel_Upload_Folders.txt"), read_file(dir / "folders.txt"));
}

}  // namespace
}  // namespace tarvel::test
