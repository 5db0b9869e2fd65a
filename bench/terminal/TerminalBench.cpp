// The terminal page (the bundle's xterm.js page in a web view) on the
// session's guest shell:
//   throughput  time from sending `seq 1 200000` to the last line being
//               parsed and drawn by the page; every line is checked to
//               arrive once and in order;
//   latency     keystroke to echo: a key typed into the page until its echo
//               has been written into the terminal, measured by the page's
//               own clock (median and 90th percentile of N keys).
//
//   xvfb-run -a bench_terminal [--rounds N] [--keys N]
//
// The shared environment lives in $FERNWICK_HOME (default
// /tmp/fernwick-bench-terminal), unpacked on the first run.
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/Screens/LumbraTerminalPage.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/Window.h"
#include "Platform/WebKit/WebView.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool spin(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        fw::drainMainQueue();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done()) return true;
    }
    return done();
}

QVariant eval(fw::web::WebView* web, const QString& script) {
    QVariant value;
    bool done = false;
    web->evaluateJavaScript(script, [&](QVariant v, fw::Error) {
        value = std::move(v);
        done = true;
    });
    spin([&] { return done; }, 10000);
    return value;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Counts the numbered lines as they reach the page and notes when the
// terminal has parsed the last one.
const char kWatch[] = R"JS((function () {
  var w = window.lumbraWrite;
  window.__seen = { next: 1, bad: 0, rest: '', done: 0, armed: false };
  window.lumbraWrite = function (b) {
    w(b);
    var s = window.__seen;
    if (!s.armed) return;
    var t = s.rest + atob(b), l = t.split('\n');
    s.rest = l.pop();
    l.forEach(function (x) {
      x = x.replace(/\x1b\[[0-9;?]*[A-Za-z]|\r/g, '');
      if (/^[0-9]+$/.test(x)) { if (+x === s.next) s.next++; else s.bad++; }
    });
    if (s.next > 200000 && !s.done && !s.pending && (s.pending = true))
      terminal.write('', function () { s.done = performance.now(); });
  };
  window.__echo = { t0: 0, key: '', times: [] };
  var w2 = window.lumbraWrite;
  window.lumbraWrite = function (b) {
    w2(b);
    var e = window.__echo;
    if (e.key && atob(b).indexOf(e.key) >= 0) {
      var t0 = e.t0;
      e.key = '';
      terminal.write('', function () { e.times.push(performance.now() - t0); });
    }
  };
})())JS";

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3, keys = 40;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--keys")) keys = std::max(1, std::atoi(argv[i + 1]));
    }
    if (!qEnvironmentVariableIsSet("FERNWICK_HOME")) qputenv("FERNWICK_HOME", "/tmp/fernwick-bench-terminal");
    fw::web::WebView::prepareProcess();
    QApplication app(argc, argv);
    if (!hvai::HVAIZIVRuntime::available()) {
        fprintf(stderr, "no guest root archive in the bundle\n");
        return 1;
    }
    auto* page = new hvai::LumbraTerminalPage(QStringLiteral("bench-terminal"), QString());
    fw::ui::Window window;
    window.setRootViewController(page);
    window.resize(900, 700);
    window.show();
    auto screenHasPrompt = [&] {
        return eval(page->web(), "(function(){var b=terminal.buffer.active;return b.getLine(b.cursorY+b.baseY).translateToString(true);})()")
            .toString()
            .endsWith(QStringLiteral("# "));
    };
    if (!spin([&] { return page->ready(); }, 60000) || !spin(screenHasPrompt, 120000)) {
        fprintf(stderr, "the terminal did not come up: %s\n", qPrintable(page->statusText()));
        return 1;
    }
    eval(page->web(), QString::fromUtf8(kWatch));

    std::vector<double> seconds;
    for (int r = 0; r < rounds; ++r) {
        eval(page->web(), "window.__seen={next:1,bad:0,rest:'',done:0,pending:false,armed:true};window.__t0=performance.now();"
                          "terminal.input('seq 1 200000\\r', true)");
        if (!spin([&] { return eval(page->web(), "window.__seen.done").toDouble() > 0; }, 300000)) {
            fprintf(stderr, "round %d: only %d lines arrived\n", r, eval(page->web(), "window.__seen.next").toInt() - 1);
            return 1;
        }
        const double ms = eval(page->web(), "window.__seen.done-window.__t0").toDouble();
        const int bad = eval(page->web(), "window.__seen.bad").toInt();
        if (bad) fprintf(stderr, "round %d: %d lines out of order\n", r, bad);
        seconds.push_back(ms / 1000.0);
        eval(page->web(), "window.__seen.armed=false;terminal.input('clear\\r', true)");
        spin([] { return false; }, 500);
    }
    printf("throughput: seq 1 200000 (1.29 MB) drawn in median %.2f s (min %.2f s) over %d rounds, %.1f MB/s\n",
           percentile(seconds, 0.5), *std::min_element(seconds.begin(), seconds.end()), rounds,
           1288895.0 / 1e6 / percentile(seconds, 0.5));

    // Keys one at a time, each after the previous echo.
    for (int k = 0; k < keys; ++k) {
        const char key = char('a' + k % 26);
        eval(page->web(), QStringLiteral("window.__echo.key='%1';window.__echo.t0=performance.now();terminal.input('%1', true)").arg(key));
        const int want = k + 1;
        if (!spin([&] { return eval(page->web(), "window.__echo.times.length").toInt() >= want; }, 10000)) {
            fprintf(stderr, "key %d: no echo\n", k);
            return 1;
        }
    }
    std::vector<double> latency;
    for (const QVariant& v : eval(page->web(), "window.__echo.times").toList()) latency.push_back(v.toDouble());
    printf("latency: keystroke to echo median %.1f ms, p90 %.1f ms, max %.1f ms over %d keys\n", percentile(latency, 0.5),
           percentile(latency, 0.9), *std::max_element(latency.begin(), latency.end()), keys);
    eval(page->web(), "terminal.input('\\x15', true)");
    hvai::HVAIZIVRuntime::shared().closeTerminal(page->session());
    spin([&] { return !hvai::HVAIZIVRuntime::shared().status(page->session()).value("terminalRunning").toBool(); }, 20000);
    window.setRootViewController(nullptr);
    return 0;
}
