// The probe's behaviour, run by the real node against a small page stand-in with a virtual
// clock: what it writes to the title and posts to the collector, and when.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/diagnostics.hpp"
#include "support/support.hpp"

namespace {

// argv: probe file, scenario file (JSON). Prints "title <text>" and "post <url> <method> <mode>
// <body>" lines in the order they happen, each with its virtual time in ms.
constexpr std::string_view kHarness = R"js(
const fs = require('fs');
const probe = fs.readFileSync(process.argv[2], 'utf8');
const s = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
let now = 0, seq = 0;
const timers = [];
const setTimeout = (f, ms) => { timers.push({ at: now + ms, seq: seq++, f }); };
let settle = null;
const video = {
  canPlayType: (t) => (s.answers[t] || ''), muted: false, src: '', style: { cssText: '' },
  readyState: 0, videoWidth: 0, error: null, onerror: null,
  play() { return new Promise((resolve, reject) => { settle = { resolve, reject }; }); },
};
const out = [];
const body = { appendChild(node) { out.push(now + ' append muted=' + node.muted + ' src=' +
  node.src + ' css=' + node.style.cssText); } };
const document = {
  createElement: (tag) => tag === 'video' ? video
      : { getContext: (type) => (type === 'webgl2' && s.webgl2 ? {} : null) },
  body: s.body ? body : null,
  set title(t) { out.push(now + ' title ' + t); },
};
const window = { crossOriginIsolated: s.iso };
if (s.video !== null) window.__MVDIAG_MP4 = s.video;
const fetch = (url, init) => {
  out.push(now + ' post ' + url + ' ' + init.method + ' ' + init.mode + ' ' + init.body);
  return Promise.reject(new TypeError('Failed to fetch'));
};
for (const e of s.events) timers.push({ at: e.at, seq: seq++, f: () => {
  if (e.do === 'error') { video.error = { message: e.message }; video.onerror(); }
  if (e.do === 'resolve') { video.readyState = 4; video.videoWidth = 640; settle.resolve(); }
  if (e.do === 'reject') settle.reject({ name: e.name, message: e.message });
} });
new Function('setTimeout', 'document', 'window', 'fetch', probe)(setTimeout, document, window, fetch);
(async () => {
  for (;;) {
    await new Promise((r) => setImmediate(r));
    if (timers.length === 0) break;
    timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
    const t = timers.shift();
    now = t.at;
    t.f();
  }
  process.stdout.write(out.join('\n') + '\n');
})();
)js";

constexpr std::string_view kAnswers =
    R"({"video/mp4; codecs=\"avc1.42E01E\"":"probably","video/webm; codecs=\"vp9\"":"maybe"})";
// iso and webgl2 repeat the values in the scenario built below, and h264 and vp9 repeat kAnswers.
// The harness sets nothing for sab, so that value comes from node itself.
const std::string kReport =
    "MVDIAG sab=function iso=false h264=probably aac=no vp9=maybe av1=no webgl2=true";
const std::string kCollector = " http://127.0.0.1:3999/ POST no-cors ";
// The harness prints the element's fields as they are when appendChild is called, so muted, src
// and the style must be set before the element is added.
const std::string kVideoShown =
    "6000 append muted=true src=/v.mp4 css=position:fixed;left:0;top:0;width:320px;z-index:99999\n";

struct ProbeCase {
  // This becomes part of the test's name, so it may hold only letters, digits and underscores and
  // must be unique in the suite.
  std::string name;
  std::string scenario;  // video, body and events; the answers are shared
  // The whole of standard output, compared exactly: an extra line, another order or another
  // virtual time fails the case.
  std::string output;
};

class Probe : public testing::TestWithParam<ProbeCase> {};

// Writes the probe, the harness and the scenario to a temporary directory, lets node run them, and
// compares what it prints. The clock is virtual, so 15 seconds of probe time pass without waiting.
TEST_P(Probe, WritesReportAndOneOutcome) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not on PATH";
  test_support::TempDir dir;
  test_support::write_file(dir / "probe.js", desktop::probe_script());
  test_support::write_file(dir / "harness.js", kHarness);
  // The case supplies bare members without braces or an outer comma; this wraps them with the
  // shared ones into a single JSON object.
  const std::string scenario = R"({"iso":false,"webgl2":true,"answers":)" + std::string(kAnswers) +
                               "," + GetParam().scenario + "}";
  test_support::write_file(dir / "scenario.json", scenario);
  const std::string command =
      "node " + (dir / "harness.js") + " " + (dir / "probe.js") + " " + (dir / "scenario.json");
  // Only standard output is captured; node's own error messages go to the test's standard error.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // fread may return less than a full buffer, so the pieces are joined until it returns 0. Reading
  // to the end before pclose also keeps node from blocking on a full pipe.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // Zero means node exited normally with code 0. An exception thrown out of the harness fails
  // here, as does an unhandled promise rejection in current node versions.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(output, GetParam().output);
}

// Longer than both limits in the expected text: a media error's message is cut to 60 characters, a
// rejection's to 50.
const std::string kLong(70, 'm');

// The report comes at 6000. Success at 6500 is shown at 8500, 2000 ms later; a rejection at 6100
// is shown at 8600, 2500 ms later; a media error is shown at once. The timeout falls at 15000, so
// success at 13500, due at 15500, loses to it, yet rs=4 and w=640 show that the element is read
// when the outcome is written. The harness runs until no timer is left, so a second outcome would
// appear as extra lines. Without a body the report is still posted, and the exception's text
// reaches only the title.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Probe,
    testing::Values(
        ProbeCase{"NoVideoReportsOnlyTheLine", R"("video":null,"body":true,"events":[])",
                  "6000 title " + kReport + "\n6000 post" + kCollector + kReport + "\n"},
        ProbeCase{"EmptyVideoReportsOnlyTheLine", R"("video":"","body":true,"events":[])",
                  "6000 title " + kReport + "\n6000 post" + kCollector + kReport + "\n"},
        ProbeCase{"PlayedTwoSecondsAfterSuccess",
                  R"("video":"/v.mp4","body":true,"events":[{"at":6500,"do":"resolve"}])",
                  "6000 title " + kReport + "\n6000 post" + kCollector + kReport + "\n" +
                      kVideoShown + "8500 title " + kReport +
                      " play=played rs=4 w=640 err=none\n8500 post" + kCollector + kReport +
                      " play=played rs=4 w=640 err=none\n"},
        ProbeCase{"ErrorBeforePlaybackIsTheOnlyOutcome",
                  R"("video":"/v.mp4","body":true,"events":[{"at":6100,"do":"error","message":")" +
                      kLong + R"("},{"at":6200,"do":"resolve"}])",
                  "6000 title " + kReport + "\n6000 post" + kCollector + kReport + "\n" +
                      kVideoShown + "6100 title " + kReport + " play=error rs=0 w=0 err=" +
                      std::string(60, 'm') + "\n6100 post" + kCollector + kReport +
                      " play=error rs=0 w=0 err=" + std::string(60, 'm') + "\n"},
        ProbeCase{
            "RejectionNamesTheFailure",
            R"("video":"/v.mp4","body":true,"events":[{"at":6100,"do":"reject","name":"NotAllowedError","message":")" +
                kLong + R"("}])",
            "6000 title " + kReport + "\n6000 post" + kCollector + kReport + "\n" + kVideoShown +
                "8600 title " + kReport + " play=rejected:NotAllowedError:" + std::string(50, 'm') +
                " rs=0 w=0 err=none\n8600 post" + kCollector + kReport +
                " play=rejected:NotAllowedError:" + std::string(50, 'm') + " rs=0 w=0 err=none\n"},
        ProbeCase{"LateSuccessEndsInTimeout",
                  R"("video":"/v.mp4","body":true,"events":[{"at":13500,"do":"resolve"}])",
                  "6000 title " + kReport + "\n6000 post" + kCollector + kReport + "\n" +
                      kVideoShown + "15000 title " + kReport +
                      " play=timeout rs=4 w=640 err=none\n15000 post" + kCollector + kReport +
                      " play=timeout rs=4 w=640 err=none\n"},
        ProbeCase{"MissingBodyGivesErrorTitleAndNoSecondPost",
                  R"("video":"/v.mp4","body":false,"events":[])",
                  "6000 title " + kReport + "\n6000 post" + kCollector + kReport +
                      "\n6000 title MVDIAG err TypeError: Cannot read properties of null "
                      "(reading 'appendChild')\n"}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

}  // namespace
