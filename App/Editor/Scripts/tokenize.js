// tessaryTokens(text, language) -> [[start, length, classes], ...]
// Walks highlight.js's token tree instead of parsing its HTML, so offsets are
// exact UTF-16 positions into the text. A node comes before the nodes inside
// it, so inner scopes are painted last. Class names are spelled the way the
// HTML renderer spells them ("hljs-title function_").
function tessaryScopeClasses(scope) {
  if (scope.indexOf("language:") === 0) return scope.replace("language:", "language-");
  if (scope.indexOf(".") >= 0) {
    var pieces = scope.split(".");
    var out = ["hljs-" + pieces[0]];
    for (var i = 1; i < pieces.length; i++) {
      var suffix = "";
      for (var k = 0; k < i; k++) suffix += "_";
      out.push(pieces[i] + suffix);
    }
    return out.join(" ");
  }
  return "hljs-" + scope;
}

function tessaryTokens(text, language) {
  if (typeof hljs === "undefined") return [];
  if (!hljs.getLanguage(language)) language = "plaintext";
  var result = hljs.highlight(String(text), { language: language, ignoreIllegals: true });
  var tokens = [];
  var offset = 0;
  function walk(node) {
    if (typeof node === "string") { offset += node.length; return; }
    var start = offset;
    var index = tokens.length;
    if (node.scope) tokens.push(null);
    var children = node.children || [];
    for (var i = 0; i < children.length; i++) walk(children[i]);
    if (node.scope) tokens[index] = [start, offset - start, tessaryScopeClasses(node.scope)];
  }
  walk(result._emitter.rootNode);
  return tokens;
}
