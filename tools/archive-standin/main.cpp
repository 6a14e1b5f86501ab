// brovik-archive-standin: the reference archive backend for tests and the demo.
//
// Control endpoint: POST /control (loopback only) with a JSON object; every member is
// optional and the answer is the current record. Members:
//   "script":            {"<endpoint>": [step, ...]}  replaces that endpoint's queue;
//                        each request takes the next step: a status (200 serves as
//                        usual, any other answers {"message": "Scripted status N"}),
//                        "drop" (closes without an answer), or
//                        {"status": N, "body": <JSON, or a text sent as plain text>}
//   "delay_ms":          {"<endpoint>": ms}  every answer waits so long (0 removes)
//   "receive_delay_ms":  {"<endpoint>": ms}  each piece of a request body waits so long
//   "trickle_ms":        {"<endpoint>": ms}  the answer body goes out a byte every ms
//   "min_interval_ms":   {"<endpoint>": ms}  requests closer than that to the last one
//                        admitted get 429 (0 removes)
//   "refuse":            {"<file name>": "reason" | null}  upload refusals by sent name
//   "answer_limit":      N | null   upload answers hold at most N entries
//   "add_tokens":        ["token", ...]   valid from now on
//   "deactivate_tokens": ["token", ...]   validate answers 403 SESSION_INACTIVE
//   "confirm":           ["guid", ...]    confirms activations (unknown: 400)
//   "auto_confirm":      true | false
//   "profile_timestamp": "text" | null   the validate answer's profileTimeStamp
//   "reset_counters":    true             clears requests, last_headers and uploads
// Record: {"requests": {...}, "last_headers": {...}, "uploads": [...],
//          "activations": [...]}. Endpoints: validate, profiles, initiate, token,
// upload, deactivate, confirm, folders, versions.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "archive_server.hpp"
#include "common/error.hpp"

namespace {

using tarvel::ValueError;
using json = nlohmann::ordered_json;

constexpr const char* HELP = R"(Usage: brovik-archive-standin --data-dir DIR [options]

The reference Brovik archive backend over HTTPS on 127.0.0.1. It prints
"LISTENING <port>" once it serves and logs one line per request (method, path,
status). It writes DIR/ca.pem (the CA clients trust), stores uploads below
DIR/archive/<relative folder path>/<file name> and confirmation links in
DIR/mailbox/<guid>.txt. Base URL: https://127.0.0.1:<port>/uploadservicetest;
the download host's /software/Tarvel_Upload_Folders.txt and
/software/Latest_Versions.txt are at the root.

Options:
  --data-dir DIR            data folder (required)
  --port N                  port, 0 (the default) for a free one
  --cert FILE --key FILE    serve this PEM certificate and key; the certificate file
                            becomes ca.pem (else a fresh CA and certificate for
                            127.0.0.1 and localhost are made at start)
  --auto-confirm            confirm every activation at once
  --token TOKEN             a token valid from the start (repeatable)
  --folders-file FILE       the folder catalogue text (read at every request)
  --versions-file FILE      the version manifest text (read at every request)
  --profile-timestamp TEXT  profileTimeStamp of validate answers
Faults (endpoints: validate, profiles, initiate, token, upload, deactivate,
confirm, folders, versions):
  --script ENDPOINT=STEP[,STEP...]  steps are statuses or "drop" (repeatable)
  --delay-ms ENDPOINT=MS            wait before every answer (repeatable)
  --receive-delay-ms ENDPOINT=MS    wait before taking each piece of a request
                                    body, which slows its sender (repeatable)
  --trickle-ms ENDPOINT=MS          send the answer body one byte every MS
                                    (repeatable)
  --min-interval-ms ENDPOINT=MS     429 for requests closer than MS (repeatable)
  --min-poll-interval-ms MS         the same for token polls (0: off, the default)
  --refuse NAME=REASON              refuse uploaded files of that name (repeatable)
  --answer-limit N                  upload answers hold at most N entries

Control endpoint: POST /control (loopback only) with a JSON object, members all
optional, answered with the record {"requests", "last_headers", "uploads",
"activations"}:
  {"script": {"upload": [503, "drop", 200, {"status": 403, "body": {"error": "x"}}]},
   "delay_ms": {"upload": 6000}, "receive_delay_ms": {"upload": 50},
   "trickle_ms": {"upload": 400}, "min_interval_ms": {"token": 1000},
   "refuse": {"bad.pdf": "Unsupported document"}, "answer_limit": 1,
   "add_tokens": ["t"], "deactivate_tokens": ["t"], "confirm": ["<guid>"],
   "auto_confirm": true, "profile_timestamp": "v2", "reset_counters": true}
A scripted status other than 200 answers {"message": "Scripted status N"}; a scripted
body that is a text is sent as plain text. Delays, intervals of 0 and refusals or
limits of null remove them.
)";

std::pair<std::string, std::string> split_pair(const std::string& option,
                                               const std::string& value) {
    const auto equals = value.find('=');
    if (equals == std::string::npos || equals == 0) {
        throw ValueError(option + " expects NAME=VALUE");
    }
    return {value.substr(0, equals), value.substr(equals + 1)};
}

long long number(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < 0) {
        throw ValueError(option + " expects a number of 0 or more, not \"" + text + "\"");
    }
    return value;
}

json script_steps(const std::string& option, const std::string& list) {
    json steps = json::array();
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string step = list.substr(start, end - start);
        if (step == "drop") {
            steps.push_back(step);
        } else {
            steps.push_back(number(option, step));
        }
        start = end + 1;
    }
    return steps;
}

tarvel::standin::ServerOptions parse(int argc, char** argv) {
    tarvel::standin::ServerOptions options;
    json& control = options.initial_control;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << HELP;
            std::exit(0);
        }
        if (option == "--auto-confirm") {
            control["auto_confirm"] = true;
            continue;
        }
        if (i + 1 >= argc) {
            throw ValueError("Unknown option or missing value: " + option);
        }
        const std::string value = argv[++i];
        if (option == "--data-dir") {
            options.data_dir = value;
        } else if (option == "--port") {
            const long long port = number(option, value);
            if (port > 65535) {
                throw ValueError("--port expects a port number");
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (option == "--cert") {
            options.cert_file = value;
        } else if (option == "--key") {
            options.key_file = value;
        } else if (option == "--token") {
            control["add_tokens"].push_back(value);
        } else if (option == "--folders-file") {
            options.folders_file = value;
        } else if (option == "--versions-file") {
            options.versions_file = value;
        } else if (option == "--profile-timestamp") {
            control["profile_timestamp"] = value;
        } else if (option == "--script") {
            const auto [endpoint, steps] = split_pair(option, value);
            control["script"][endpoint] = script_steps(option, steps);
        } else if (option == "--delay-ms") {
            const auto [endpoint, ms] = split_pair(option, value);
            control["delay_ms"][endpoint] = number(option, ms);
        } else if (option == "--receive-delay-ms" || option == "--trickle-ms") {
            const auto [endpoint, ms] = split_pair(option, value);
            control[option == "--trickle-ms" ? "trickle_ms" : "receive_delay_ms"][endpoint] =
                number(option, ms);
        } else if (option == "--min-interval-ms") {
            const auto [endpoint, ms] = split_pair(option, value);
            control["min_interval_ms"][endpoint] = number(option, ms);
        } else if (option == "--min-poll-interval-ms") {
            control["min_interval_ms"]["token"] = number(option, value);
        } else if (option == "--refuse") {
            const auto [name, reason] = split_pair(option, value);
            control["refuse"][name] = reason;
        } else if (option == "--answer-limit") {
            control["answer_limit"] = number(option, value);
        } else {
            throw ValueError("Unknown option: " + option);
        }
    }
    if (options.data_dir.empty()) {
        throw ValueError("--data-dir is required");
    }
    if (options.cert_file.has_value() != options.key_file.has_value()) {
        throw ValueError("--cert and --key go together");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return tarvel::standin::serve(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "brovik-archive-standin: " << e.what() << "\n";
        return 2;
    }
}
