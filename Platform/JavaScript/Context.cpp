/*
 * Runs script source on one QJSEngine and turns what goes wrong into an Error. Source is rewritten
 * by compatibleSource before it is compiled, and the results of evaluate, call and evaluateModule
 * are checked for exceptions before they are returned. A module's require leads from script into
 * ModuleLoader::load, which resolves the path and comes back into Context::require, so nested
 * modules share one cache. The console sink and the loader are children of the engine and live as
 * long as it does.
 */
#include "Platform/JavaScript/Context.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QObject>
#include <QRegularExpression>

namespace fw::js {

namespace {

// Codes used with this domain: 1 for a script exception, 2 for a call target that is not callable,
// 3 for a module file that cannot be read.
const QString kDomain = QStringLiteral("JavaScript");

// Collects console output; reached from script through a QObject wrapper.
class Console : public QObject {
    Q_OBJECT
public:
    // Context::console_ points straight at this list, so the Console must live as long as the
    // context uses it.
    QStringList lines;
    // One entry per call: console.warn('a', 1) is stored as "warn a 1".
    Q_INVOKABLE void write(const QString& level, const QString& text) { lines << level + QLatin1Char(' ') + text; }
};

}  // namespace

// Resolves require() names of a module: "./x" and "../x" next to the
// requiring file, with or without ".js"; anything else is not found.
class ModuleLoader : public QObject {
    Q_OBJECT
public:
    ModuleLoader(Context* ctx, QJSEngine* engine) : ctx_(ctx), engine_(engine) {}
    // Called by the require function that evaluateModule builds; dir is the directory of the
    // requiring module. Failures are raised with throwError, so script can catch them like other
    // exceptions.
    Q_INVOKABLE QJSValue load(const QString& name, const QString& dir) {
        // A leading slash passes as well; such a path is absolute and ignores dir below.
        if (!name.startsWith(QLatin1Char('.')) && !name.startsWith(QLatin1Char('/'))) {
            engine_->throwError(QStringLiteral("Cannot find module '%1'").arg(name));
            return QJSValue();
        }
        // cleanPath folds the dots: "../util" required from "/app/lib" becomes "/app/util".
        QString path = QDir::cleanPath(name.startsWith(QLatin1Char('/')) ? name : dir + QLatin1Char('/') + name);
        // A file with the exact name wins over the one with ".js". When neither exists the path
        // stays as written, and Context::require reports it as unreadable.
        if (!QFileInfo(path).isFile() && QFileInfo(path + QStringLiteral(".js")).isFile()) path += QStringLiteral(".js");
        Error error;
        QJSValue exports = ctx_->require(path, &error);
        if (error) engine_->throwError(error.message);
        return exports;
    }

private:
    // Both pointers are borrowed: the context owns the engine, and the engine owns this loader.
    Context* ctx_;
    QJSEngine* engine_;
};

namespace {

// Installed in every context before any other script runs.
const char* kPrelude = R"JS(
(function (sink) {
  var fmt = function (args) {
    return Array.prototype.map.call(args, function (a) {
      if (typeof a === 'string') return a;
      try { return JSON.stringify(a); } catch (e) { return String(a); }
    }).join(' ');
  };
  // Qt 6.4's engine has no globalThis.
  var global = (function () { return this; })();
  global.console = {
    log: function () { sink.write('log', fmt(arguments)); },
    info: function () { sink.write('info', fmt(arguments)); },
    warn: function () { sink.write('warn', fmt(arguments)); },
    error: function () { sink.write('error', fmt(arguments)); },
    debug: function () { sink.write('debug', fmt(arguments)); }
  };
  // Qt 6.4's sort drops elements that the built-in unshift inserted; an
  // unshift that rebuilds the array with push keeps them.
  Object.defineProperty(Array.prototype, 'unshift', {
    value: function unshift() {
      var items = Array.prototype.slice.call(arguments);
      if (items.length === 0) return this.length;
      var rest = Array.prototype.slice.call(this);
      this.length = 0;
      for (var i = 0; i < items.length; i++) Array.prototype.push.call(this, items[i]);
      for (var j = 0; j < rest.length; j++) Array.prototype.push.call(this, rest[j]);
      return this.length;
    },
    writable: true, configurable: true, enumerable: false
  });
})
)JS";

}  // namespace

Context::Context() : engine_(std::make_unique<QJSEngine>()) {
    // The engine's compiler warns about hoisted variables in common
    // libraries (highlight.js); those warnings say nothing about our code.
    static const bool quiet = [] {
        // Filter rules apply to the whole process; the static initializer sets them once, when the
        // first context is built.
        QLoggingCategory::setFilterRules(QStringLiteral("qt.qml.compiler.warning=false"));
        return true;
    }();
    Q_UNUSED(quiet);
    engine_->installExtensions(QJSEngine::GarbageCollectionExtension);
    auto* console = new Console;
    console->setParent(engine_.get());
    console_ = &console->lines;
    // The prelude evaluates to a function. Passing the wrapped Console as its argument lets the
    // console closures reach it without a global name for it.
    QJSValue prelude = engine_->evaluate(QString::fromLatin1(kPrelude), QStringLiteral("prelude.js"));
    const QJSValue installed = prelude.call({engine_->newQObject(console)});
    Q_ASSERT_X(!installed.isError(), "fw::js::Context", "the context prelude must run");
    // The garbage collector must not delete the Console while console_ points into it; its parent,
    // the engine, deletes it instead.
    QJSEngine::setObjectOwnership(console, QJSEngine::CppOwnership);
    moduleCache_ = engine_->newObject();
    // The loader keeps this pointer, which stays valid because a Context can be neither copied nor
    // moved.
    auto* loader = new ModuleLoader(this, engine_.get());
    loader->setParent(engine_.get());
    QJSEngine::setObjectOwnership(loader, QJSEngine::CppOwnership);
    loader_ = engine_->newQObject(loader);
}

Context::~Context() = default;

// Rewrites by pattern on the raw text without parsing it. Only entries whose value is written as
// null match.
QString Context::compatibleSource(const QString& source) {
    if (!source.contains(QLatin1String("__proto__"))) return source;
    // The sole entry: "{ __proto__: null }" becomes "{}".
    static const QRegularExpression alone(QStringLiteral(R"(\{\s*__proto__\s*:\s*null\s*\})"));
    // An entry with others after it: "{a: 1, __proto__: null, b: 2}" keeps the first comma and
    // loses the second, giving "{a: 1,  b: 2}".
    static const QRegularExpression leading(QStringLiteral(R"(([{,]\s*)__proto__\s*:\s*null\s*,)"));
    // The last entry: "{a: 1, __proto__: null}" becomes "{a: 1}". The lookahead leaves the brace
    // in place.
    static const QRegularExpression trailing(QStringLiteral(R"(,\s*__proto__\s*:\s*null\s*(?=\}))"));
    QString out = source;
    out.replace(alone, QStringLiteral("{}"));
    out.replace(leading, QStringLiteral("\\1"));
    out.replace(trailing, QString());
    return out;
}

Error Context::errorFromException(const QJSValue& exception) {
    QVariantMap info;
    QString message;
    if (exception.isError() || exception.isObject()) {
        const QString name = exception.property(QStringLiteral("name")).toString();
        const QString text = exception.property(QStringLiteral("message")).toString();
        // A missing name property converts to "undefined", so a thrown plain object falls back to
        // its own toString().
        message = name.isEmpty() || name == QLatin1String("undefined") ? exception.toString() : name + QStringLiteral(": ") + text;
        const QJSValue line = exception.property(QStringLiteral("lineNumber"));
        // Absent properties fail these type checks, so userInfo holds only what the exception
        // carried.
        if (line.isNumber()) info.insert(QStringLiteral("line"), line.toInt());
        const QJSValue file = exception.property(QStringLiteral("fileName"));
        if (file.isString()) info.insert(QStringLiteral("fileName"), file.toString());
        const QJSValue stack = exception.property(QStringLiteral("stack"));
        if (stack.isString()) info.insert(QStringLiteral("stack"), stack.toString());
    } else {
        // Script can throw any value: "throw 5" gives "Uncaught 5".
        message = QStringLiteral("Uncaught ") + exception.toString();
    }
    return Error(kDomain, 1, message, info);
}

// Returns true when the call failed, and fills error if the caller passed one.
bool Context::takeException(const QJSValue& result, Error* error) {
    // catchError also clears the pending exception; left in place, it would be blamed on the next
    // call.
    if (engine_->hasError()) {
        const QJSValue exception = engine_->catchError();
        if (error) *error = errorFromException(exception);
        return true;
    }
    // A returned Error object counts as a failure too, even if script returned it without
    // throwing.
    if (result.isError()) {
        if (error) *error = errorFromException(result);
        return true;
    }
    return false;
}

QJSValue Context::evaluate(const QString& source, const QString& fileName, Error* error) {
    QStringList stack;
    const QJSValue result = engine_->evaluate(compatibleSource(source), fileName, 1, &stack);
    // After "throw 5" the result is a plain 5; only the filled stack list tells it from a
    // completion value.
    if (!stack.isEmpty() || takeException(result, error)) {
        if (!stack.isEmpty() && error) {
            *error = errorFromException(result);
            // Replaces the stack entry that errorFromException may have taken from the exception
            // itself.
            error->userInfo.insert(QStringLiteral("stack"), stack.join(QLatin1Char('\n')));
        }
        return QJSValue();
    }
    return result;
}

QJSValue Context::call(const QString& function, const QJSValueList& args, Error* error) {
    QJSValue target = engine_->globalObject();
    QJSValue self = target;
    // self trails target by one step, so "a.b.c" calls c with a.b as its this, and a plain name
    // gets the global object.
    for (const QString& part : function.split(QLatin1Char('.'))) {
        self = target;
        target = target.property(part);
        // Stops at the first part that cannot have properties; the callable check below then
        // reports the full path.
        if (!target.isObject() && !target.isCallable()) break;
    }
    if (!target.isCallable()) {
        fail(error, kDomain, 2, QStringLiteral("%1 is not a function").arg(function));
        return QJSValue();
    }
    const QJSValue result = target.callWithInstance(self, args);
    if (takeException(result, error)) return QJSValue();
    return result;
}

QJSValue Context::evaluateModule(const QString& source, const QString& fileName, Error* error) {
    // The module function gets (module, exports, require) like Node's wrapper.
    const QString wrapped = QStringLiteral("(function (module, exports, require) {\n") + compatibleSource(source) +
                            QStringLiteral("\n})");
    // The wrapper puts one line ahead of the source, so counting from 0 gives the module's own
    // first line number 1. The newline before the closing brace keeps a final // comment from
    // swallowing it.
    const QJSValue fn = engine_->evaluate(wrapped, fileName, 0);
    // A failure here means the wrapped source did not compile; the module body has not run yet.
    if (takeException(fn, error)) return QJSValue();
    QJSValue module = engine_->newObject();
    QJSValue exports = engine_->newObject();
    module.setProperty(QStringLiteral("exports"), exports);
    const QString dir = fileName.isEmpty() ? QDir::currentPath() : QFileInfo(fileName).absolutePath();
    // require: relative paths next to this module, with or without ".js".
    QJSValue requireFn = engine_->evaluate(QStringLiteral(
        "(function (loader, dir) { return function (name) { return loader.load(String(name), dir); }; })"));
    // The closure keeps dir, so a require called later still resolves next to this module.
    const QJSValue req = requireFn.call({loader_, QJSValue(dir)});
    const QJSValue result = fn.call({module, exports, req});
    if (takeException(result, error)) return QJSValue();
    // Read back from module, since a script may assign a new value to module.exports instead of
    // filling the original object.
    return module.property(QStringLiteral("exports"));
}

QJSValue Context::require(const QString& path, Error* error) {
    // Absolute keys let different relative spellings meet in one entry, and cannot clash with
    // inherited names such as toString.
    const QString key = QFileInfo(path).absoluteFilePath();
    const QJSValue cached = moduleCache_.property(key);
    if (!cached.isUndefined()) return cached;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(error, kDomain, 3, QStringLiteral("Cannot read module %1: %2").arg(path, file.errorString()));
        return QJSValue();
    }
    const QString source = QString::fromUtf8(file.readAll());
    // Passing the absolute key as the file name gives nested requires an absolute directory to
    // start from.
    const QJSValue exports = evaluateModule(source, key, error);
    // Undefined marks a failed run and is not stored, so the next require reads the file again.
    if (!exports.isUndefined()) moduleCache_.setProperty(key, exports);
    return exports;
}

QJSValue Context::global() const { return engine_->globalObject(); }

void Context::setGlobal(const QString& name, const QJSValue& value) { engine_->globalObject().setProperty(name, value); }

// Returns a copy of what has been collected since construction; reading does not clear it.
QStringList Context::consoleOutput() const { return *console_; }

}  // namespace fw::js

#include "Context.moc"
