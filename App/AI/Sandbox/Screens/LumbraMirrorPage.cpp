/*
 * Lists package sources for apt, pip and npm, times a HEAD request to each, and writes a chosen
 * one into the configuration of the session's Linux guest. MirrorSources() pairs each source's
 * probe address with a ready shell command; that address is also the key under which probe()
 * stores result text and latency. fastest() reads the latencies, and the last row of each section
 * offers its answer. A tap goes through apply(), which asks first and then hands the command to
 * the runtime. A generation counter lets replies from an earlier round be dropped.
 */
#include "App/AI/Sandbox/Screens/LumbraMirrorPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"

#include <QPointer>

namespace hvai {

using fw::ui::AlertAction;
using fw::ui::AlertController;

namespace {

// A value inside single quotes for the guest shell.
QString Quote(const QString& value) {
    // A single-quoted shell string cannot hold a single quote, so each one closes the string, adds
    // the quote inside double quotes and opens the string again: a'b becomes 'a'"'"'b'.
    QString out = value;
    out.replace(QLatin1String("'"), QLatin1String("'\"'\"'"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

// Saves the user's own file beside it once: a later switch keeps that
// backup rather than replacing it with the previous mirror's file. Where
// there was no file, the backup is left empty, which reads the same to
// apt, pip and npm and still tells later switches not to back up theirs.
QString BackupOnce(const char* path) {
    // The path goes in unquoted so that the guest shell expands a leading ~; it must therefore
    // hold no spaces or shell characters. The fragment ends in "; " to be spliced into a longer
    // command, and under that command's set -e a failed cp stops everything before the
    // configuration is touched.
    const QString p = QString::fromLatin1(path);
    return QStringLiteral("[ -e %1.lumbra-backup ] || { if [ -f %1 ]; then cp -p %1 %1.lumbra-backup; else : > %1.lumbra-backup; fi; }; ")
        .arg(p);
}

// The root's apt sources: its release's main archive and updates, and the
// security archive from the host that carries it.
QString SourcesCommand(const QString& base, const QString& security) {
    // The release check and the test for sources.list come before the backup and the write, so a
    // root other than bookworm exits with 1 and keeps its files as they were. The three lines
    // written name the suites bookworm, bookworm-updates and bookworm-security, the last one from
    // the security host. The closing cat puts the new file into the command's output, which
    // apply() shows.
    const QString b = Quote(base);
    return QStringLiteral("set -e; release=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release); "
                          "case \"$release\" in bookworm) ;; *) echo \"unsupported Debian release: $release\"; exit 1;; esac; "
                          "test -f /etc/apt/sources.list; %2"
                          "printf 'deb %s %s main\\ndeb %s %s-updates main\\ndeb %s %s-security main\\n' "
                          "%1 \"$release\" %1 \"$release\" %3 \"$release\" > /etc/apt/sources.list; cat /etc/apt/sources.list")
        .arg(b, BackupOnce("/etc/apt/sources.list"), Quote(security));
}

// The index goes into the user's pip.conf as pip's own "config set" writes
// it (the same file, section and key, other settings kept), by a short
// Python script: pip itself takes longer to start under translation than
// an apply may run.
QString PipCommand(const QString& base) {
    // mkdir runs before the backup because the backup is written into the same directory. The
    // script sits in single quotes for the shell, so its Python uses double quotes only, and the
    // address arrives as sys.argv[1] rather than inside the code. Writing to a .part file and
    // renaming it means pip.conf is replaced whole or not at all.
    return QStringLiteral("set -e; command -v python3 >/dev/null; mkdir -p ~/.config/pip; "
                          "%2python3 -I -c 'import configparser, os, sys\n"
                          "path = os.path.expanduser(\"~/.config/pip/pip.conf\")\n"
                          "config = configparser.RawConfigParser()\nconfig.read(path)\n"
                          "config.has_section(\"global\") or config.add_section(\"global\")\n"
                          "config.set(\"global\", \"index-url\", sys.argv[1])\n"
                          "with open(path + \".part\", \"w\") as f: config.write(f)\n"
                          "os.replace(path + \".part\", path)\nprint(\"Writing to \" + path)' %1")
        .arg(Quote(base), BackupOnce("~/.config/pip/pip.conf"));
}

// The registry goes into the user's ~/.npmrc as npm's own "config set"
// writes it (other settings kept); the shell does it, since npm itself
// takes longer to start under translation than an apply may run.
QString NpmCommand(const QString& base) {
    // The new file is built in ~/.npmrc.part, emptied first in case an earlier run left one, and
    // moved into place at the end. grep drops old lines that begin with registry, while scoped
    // entries such as @name:registry stay. If the file held nothing but the registry line, grep
    // prints nothing and returns 1; without "|| true", set -e would end the command there.
    return QStringLiteral("set -e; command -v npm >/dev/null; %2: > ~/.npmrc.part; "
                          "if [ -f ~/.npmrc ]; then grep -v '^registry *=' ~/.npmrc >> ~/.npmrc.part || true; fi; "
                          "printf 'registry=%s\\n' %1 >> ~/.npmrc.part; mv ~/.npmrc.part ~/.npmrc; sed -n 's/^registry=//p' ~/.npmrc")
        .arg(Quote(base), BackupOnce("~/.npmrc"));
}

// The url is both the address to probe and the key for results and latencies, so two sources must
// not share one. The name is read as UTF-8 because the display names hold Chinese text.
QVariantMap Source(const char* group, const char* name, const QString& url, const QString& command) {
    return {{QStringLiteral("group"), QString::fromLatin1(group)},
            {QStringLiteral("name"), QString::fromUtf8(name)},
            {QStringLiteral("url"), url},
            {QStringLiteral("command"), command}};
}

}  // namespace

// A test program links the loopback mirrors it serves (tests/support); the
// app links none and offers only the rows below.
QVariantList LumbraMirrorTestSources() __attribute__((weak));

QVariantList MirrorSources() {
    // The hook is a weak symbol: its address is null when nothing linked defines it, so it has to
    // be tested before the call. An empty list from it falls through to the built-in rows.
    if (LumbraMirrorTestSources) {
        QVariantList sources = LumbraMirrorTestSources();
        if (!sources.isEmpty()) return sources;
    }
    QVariantList out;
    // ftp.debian.org carries no security archive: its row takes it from the CDN.
    struct AptRow {
        const char* name;
        const char* base;
        const char* security;
    };
    const AptRow apt[] = {{"Debian 官方 CDN", "https://deb.debian.org/debian", "https://deb.debian.org/debian-security"},
                          {"Debian 官方主站", "https://ftp.debian.org/debian", "https://deb.debian.org/debian-security"},
                          {"清华大学 TUNA", "https://mirrors.tuna.tsinghua.edu.cn/debian",
                           "https://mirrors.tuna.tsinghua.edu.cn/debian-security"}};
    // The probe asks for the InRelease file of bookworm, the same release that SourcesCommand()
    // accepts, so a mirror that does not carry it gets no latency.
    for (const auto& row : apt)
        out << Source("apt", row.name, QString::fromLatin1(row.base) + "/dists/bookworm/InRelease",
                      SourcesCommand(QString::fromLatin1(row.base), QString::fromLatin1(row.security)));
    const std::pair<const char*, const char*> pip[] = {{"PyPI 官方", "https://pypi.org/simple"},
                                                       {"清华大学 TUNA", "https://pypi.tuna.tsinghua.edu.cn/simple"}};
    for (const auto& [name, base] : pip)
        out << Source("pip", name, QString::fromLatin1(base) + "/pip/", PipCommand(QString::fromLatin1(base)));
    const std::pair<const char*, const char*> npm[] = {{"npm 官方", "https://registry.npmjs.org/"},
                                                       {"npmmirror", "https://registry.npmmirror.com/"}};
    // The npm addresses already end in a slash, so the package name is appended without one; the
    // pip addresses have none and get "/pip/".
    for (const auto& [name, base] : npm)
        out << Source("npm", name, QString::fromLatin1(base) + "npm", NpmCommand(QString::fromLatin1(base)));
    return out;
}

LumbraMirrorPage::LumbraMirrorPage(QString session)
    : fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped), session_(std::move(session)) {}

// Requests still under way are cancelled with the page; their completions also check the page
// pointer, so a late one does nothing.
LumbraMirrorPage::~LumbraMirrorPage() {
    for (const auto& task : tasks_) task->cancel();
}

void LumbraMirrorPage::viewDidLoad() {
    fw::ui::TableViewController::viewDidLoad();
    setTitle(QStringLiteral("包源测速与选择"));
    // The sources are filled in before the table gets its data source, since the row counts and
    // cells are computed from them.
    sources_ = MirrorSources();
    tableView()->setDataSource(this);
    QPointer<LumbraMirrorPage> self(this);
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("speedometer"), QStringLiteral("测试所有包源"), [self] {
        if (self) self->probe();
    })});
}

// Section order is fixed here, and the header, the row filter and the accessibility identifiers
// follow it. The names must match the group strings given in MirrorSources(), or a section would
// show no sources.
QString LumbraMirrorPage::group(int section) {
    return section == 0 ? QStringLiteral("apt") : section == 1 ? QStringLiteral("pip") : QStringLiteral("npm");
}

// Keeps the order of sources_, so a row number means the same source in cellForRow() and
// didSelectRow().
QVariantList LumbraMirrorPage::rows(int section) const {
    QVariantList out;
    for (const QVariant& s : sources_)
        if (fw::Str(fw::Dict(s), "group") == group(section)) out << s;
    return out;
}

void LumbraMirrorPage::probe() {
    // Raised before the old tasks are cancelled, so that a completion triggered by the cancelling
    // already counts as outdated.
    const quint64 generation = ++generation_;
    // With the latencies gone, fastest() finds nothing until the first success of this round, and
    // the apply-fastest row cannot be chosen on old numbers.
    latencies_.clear();
    for (const auto& task : tasks_) task->cancel();
    tasks_.clear();
    QPointer<LumbraMirrorPage> self(this);
    for (const QVariant& value : sources_) {
        const QString url = fw::Str(fw::Dict(value), "url");
        results_[url] = QStringLiteral("测试中…");
        fw::HttpRequest request;
        request.method = QStringLiteral("HEAD");
        request.url = QUrl(url);
        request.idleTimeout = 12;
        request.totalTimeout = 12;
        // Each request has its own start time, taken just before it is sent. The loop does not
        // wait for replies, so the requests overlap and may finish in any order.
        const double start = fw::SystemUptime();
        fw::HttpCallbacks callbacks;
        callbacks.completion = [self, generation, url, start](fw::Result<fw::HttpResult> result) {
            const double ms = (fw::SystemUptime() - start) * 1000;
            // A reply from an earlier round would otherwise overwrite the text and latency of the
            // current one under the same url.
            if (!self || generation != self->generation_) return;
            if (!result) {
                self->results_[url] = result.error().message;
            } else {
                const int status = result.value().response.status;
                self->results_[url] = QStringLiteral("HTTP %1 · %2 ms").arg(status).arg(ms, 0, 'f', 0);
                // Only a 2xx answer counts as a candidate. A mirror that replies 403 in 20 ms
                // shows that line in its row but is never the fastest.
                if (status >= 200 && status <= 299) self->latencies_[url] = ms;
            }
            self->tableView()->reloadData();
        };
        tasks_ << fw::HttpClient::shared().start(request, callbacks);
    }
    tableView()->reloadData();
}

// Returns the whole source so that apply() has its command. Sources without a latency are skipped,
// and the strict comparison keeps the earlier one on a tie: with 120, 80 and 80 ms the second is
// returned. Nothing is returned when no source of the group has succeeded.
std::optional<QVariantMap> LumbraMirrorPage::fastest(const QString& name) const {
    std::optional<QVariantMap> best;
    double bestMs = 0;
    for (const QVariant& value : sources_) {
        const QVariantMap s = fw::Dict(value);
        const QString url = fw::Str(s, "url");
        if (fw::Str(s, "group") != name || !latencies_.contains(url)) continue;
        if (!best || latencies_.value(url) < bestMs) {
            best = s;
            bestMs = latencies_.value(url);
        }
    }
    return best;
}

QString LumbraMirrorPage::titleForFooter(fw::ui::TableView*, int) {
    return QStringLiteral("匿名 HEAD 测试仅代表本机连接耗时，不代表 guest 下载速度或安装成功。确认后才修改当前会话源并备份原配置。第三方镜像可能有同步延迟；保留 TLS 与 apt 签名校验，不自动安装。");
}

fw::ui::TableCell LumbraMirrorPage::cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) {
    const QVariantList list = rows(ip.section);
    // Rows past the sources are the apply-fastest row. With three apt sources, rows 0 to 2 are
    // sources and row 3 is that extra one, which numberOfRows() counts in.
    if (ip.row < list.size()) {
        const QVariantMap s = fw::Dict(list[ip.row]);
        const QString url = fw::Str(s, "url");
        fw::ui::TableCell cell = AICell(fw::Str(s, "name"), QStringLiteral("%1\n%2").arg(results_.value(url, QStringLiteral("尚未测试")), url),
                                        QStringLiteral("network"));
        cell.accessibilityIdentifier = QStringLiteral("mirror.%1.%2").arg(group(ip.section)).arg(ip.row);
        return cell;
    }
    const std::optional<QVariantMap> best = fastest(group(ip.section));
    fw::ui::TableCell cell = AICell(QStringLiteral("应用本组最快源"),
                                    best ? fw::Str(*best, "name") : QStringLiteral("先测试，按成功连接耗时选择"), QStringLiteral("bolt"));
    cell.selectable = best.has_value();
    if (!best) cell.textColor = fw::ui::Color::secondaryLabel();
    cell.accessibilityIdentifier = QStringLiteral("mirror.%1.fastest").arg(group(ip.section));
    return cell;
}

void LumbraMirrorPage::didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) {
    table->deselectRow(ip, true);
    const QVariantList list = rows(ip.section);
    // The fastest source is worked out again at the tap, by the same row rule as in cellForRow();
    // with no successful probe there is none and the tap does nothing.
    const std::optional<QVariantMap> source = ip.row < list.size() ? std::optional<QVariantMap>(fw::Dict(list[ip.row])) : fastest(group(ip.section));
    if (source) apply(*source);
}

void LumbraMirrorPage::apply(const QVariantMap& source) {
    auto* alert = new AlertController(QStringLiteral("应用到当前 Linux 会话？"),
                                      QStringLiteral("%1\n%2\n仅更改此包管理器的来源，不安装软件。").arg(fw::Str(source, "name"), fw::Str(source, "url")));
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<LumbraMirrorPage> self(this);
    // Copied out because the alert's action runs after this call has returned, when the source
    // reference may no longer be valid.
    const QString command = fw::Str(source, "command");
    alert->addAction({QStringLiteral("备份并应用"), AlertAction::Style::Default, [self, command] {
                          if (!self) return;
                          HVAIZIVRuntime::shared().execute(command, self->session_, 20, {},
                                                           [self](const std::optional<QVariantMap>& result, const fw::Error& error) {
                                                               if (!self) return;
                                                               const bool ok = !error && result && result->value(QStringLiteral("exit_code")).toInt() == 0;
                                                               const QString output = result ? fw::Str(*result, "output") : QString();
                                                               // An error message takes precedence, then the
                                                               // guest's output, which on success is the new
                                                               // setting and on failure may be the reason, such as
                                                               // the unsupported release line. The hint about
                                                               // installed tools covers silent failures: a missing
                                                               // python3 or npm ends the command without printing
                                                               // anything.
                                                               AIAlert(self, ok ? QStringLiteral("已应用") : QStringLiteral("未成功应用"),
                                                                       error ? error.message
                                                                       : !output.isEmpty() ? output
                                                                                           : QStringLiteral("请检查终端工具安装状态"));
                                                           });
                      }});
    present(alert, true);
}

fw::ui::ViewController* HVAIZIVMirrorController(const QString& session) { return new LumbraMirrorPage(session); }

}  // namespace hvai
