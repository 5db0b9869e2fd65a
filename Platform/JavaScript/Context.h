#pragma once
// fw::js::Context: a JavaScript context (our JSContext) on Qt's QJSEngine.
//
//   fw::js::Context js;
//   fw::Error error;
//   QJSValue hljs = js.require(path + "/lib/core.js", &error);
//   js.setGlobal("hljs", hljs);
//   QJSValue html = js.call("render", {source}, &error);
//
// * `evaluate(source, fileName, &error)` runs a script in the global scope
//   and returns its completion value; an uncaught exception (or a syntax
//   error) returns an undefined value and fills the error: domain
//   "JavaScript", code 1, the message "<name>: <message>" and userInfo
//   "line", "fileName", "stack".
// * `call(name, args, &error)` calls a global function ("a.b.c" paths are
//   followed); a missing function is an error with code 2.
// * `require(path, &error)` / `evaluateModule(source, fileName, &error)`
//   run a CommonJS module (module, exports and a require that resolves
//   "./x" next to the file) and return its `module.exports`; require
//   caches a module by its absolute path.
// * Qt 6.4's engine needs two repairs for common libraries: an object
//   literal entry `__proto__: null` becomes an ordinary property named
//   "__proto__" (so `Object.assign(target, that)` breaks target's
//   prototype), and `Array.prototype.sort` loses elements that `unshift`
//   added. `compatibleSource()` removes such entries from a source before it
//   runs (every evaluate and require applies it), and the context replaces
//   `Array.prototype.unshift` with an equivalent built from push.
// * `console.log/warn/error` collect into `consoleOutput()`.
// One context belongs to one thread.

#include "Platform/Foundation/Error.h"

#include <QJSEngine>
#include <QJSValue>
#include <QString>
#include <QStringList>

#include <memory>

namespace fw::js {

class Context {
public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    QJSValue evaluate(const QString& source, const QString& fileName = {}, Error* error = nullptr);
    QJSValue call(const QString& function, const QJSValueList& args = {}, Error* error = nullptr);
    QJSValue evaluateModule(const QString& source, const QString& fileName, Error* error = nullptr);
    QJSValue require(const QString& path, Error* error = nullptr);

    QJSValue global() const;
    void setGlobal(const QString& name, const QJSValue& value);
    QJSEngine& engine() { return *engine_; }
    QStringList consoleOutput() const;

    static QString compatibleSource(const QString& source);
    // The error of an exception value (what evaluate reports).
    static Error errorFromException(const QJSValue& exception);

private:
    bool takeException(const QJSValue& result, Error* error);
    std::unique_ptr<QJSEngine> engine_;
    QStringList* console_;
    QJSValue moduleCache_;
    QJSValue loader_;
};

}  // namespace fw::js
