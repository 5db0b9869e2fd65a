# Writes one plain script that defines the global `hljs` from highlight.js's
# CommonJS core and the languages the editor uses, so the editor's context
# can evaluate it like the browser build. Inputs: HLJS (package folder),
# OUT (script path), LANGUAGES (list).
file(READ "${HLJS}/lib/core.js" core)
set(script "// highlight.js 11.11.1 (core and editor languages)\nvar hljs = (function () { var module = { exports: {} }; var exports = module.exports;\n${core}\nreturn module.exports; })();\n")
foreach(language IN LISTS LANGUAGES)
  file(READ "${HLJS}/lib/languages/${language}.js" body)
  # Qt's JavaScript engine knows no Unicode property escapes, and
  # highlight.js rebuilds these expressions with new RegExp, which then
  # throws. Non-ASCII letters stand in as everything from U+00AA upwards.
  string(REPLACE "[\\p{XID_Start}_]\\p{XID_Continue}*" "[A-Za-z_\\u00AA-\\uFFFF][A-Za-z0-9_\\u00AA-\\uFFFF]*" body "${body}")
  string(REPLACE "\\p{L}" "A-Za-z\\u00AA-\\uFFFF" body "${body}")
  string(APPEND script "hljs.registerLanguage(\"${language}\", (function () { var module = { exports: {} }; var exports = module.exports;\n${body}\nreturn module.exports; })());\n")
endforeach()
file(WRITE "${OUT}.tmp" "${script}")
file(RENAME "${OUT}.tmp" "${OUT}")
