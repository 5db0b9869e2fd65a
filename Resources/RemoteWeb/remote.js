// The browser side of remote access: pairs with the code shown on the phone,
// then works on the projects through the workspace job API: the file tree,
// opening and saving files (a save names the hash it replaces, so a file
// changed elsewhere is never overwritten), uploads, and the confirmation each
// change waits for. Every text from the phone goes into the page as text,
// never as markup.
"use strict";

const state = { csrf: "", permission: "", project: null, file: null, docs: "" };
const $ = (id) => document.getElementById(id);

function show(id) {
  for (const section of ["pair", "waiting", "projects", "project", "docs"]) $(section).hidden = section !== id;
}

// Errors in red; `done` marks a plain report of work that succeeded.
function say(text, done) {
  $("message").textContent = text || "";
  $("message").classList.toggle("done", !!done);
}

async function api(path, body) {
  const options = { credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    options.method = "POST";
    options.headers["Content-Type"] = "application/json";
    if (state.csrf) options.headers["X-Lumbra-CSRF"] = state.csrf;
    options.body = JSON.stringify(body);
  }
  const reply = await fetch(path, options);
  let json = {};
  try { json = await reply.json(); } catch (_) { json = {}; }
  return { status: reply.status, json };
}

function errorText(json, fallback) {
  return (json && json.error && json.error.message) || fallback;
}

// The phone parks every changing step until this browser confirms it.
function confirmStep(view) {
  const details = $("confirm-details");
  details.replaceChildren();
  const summary = view.confirmation || {};
  $("confirm-summary").textContent = summaryText(summary.summary || view.action);
  for (const [key, label] of [["path", "文件"], ["destination", "目标"], ["project", "项目"], ["name", "名称"], ["operation", "操作"], ["details", "说明"]]) {
    if (!summary[key]) continue;
    const dt = document.createElement("dt");
    dt.textContent = label;
    const dd = document.createElement("dd");
    dd.textContent = String(summary[key]);
    details.append(dt, dd);
  }
  $("confirm").hidden = false;
  return new Promise((resolve) => {
    const answer = async (accepted) => {
      $("confirm").hidden = true;
      $("confirm-yes").onclick = $("confirm-no").onclick = null;
      const reply = await api("/api/v1/jobs/confirm", { id: view.id, nonce: view.nonce, accepted });
      resolve(reply.json.data || {});
    };
    $("confirm-yes").onclick = () => answer(true);
    $("confirm-no").onclick = () => answer(false);
  });
}

const summaries = {
  save: "保存文件", upload: "上传文件", restore: "恢复备份", copy: "复制文件", move: "移动文件",
  git_init: "初始化 Git 仓库", git_branch: "切换或新建分支",
};
function summaryText(summary) { return summaries[summary] || summary || "执行操作"; }

async function job(action, projectID, args, onView) {
  let reply = await api("/api/v1/workspace", { action, projectID: projectID || "", arguments: args || {} });
  let view = reply.json.data || {};
  if (reply.status !== 200 || view.error) throw new Error(view.error || errorText(reply.json, "请求失败"));
  for (let i = 0; i < 2400; i++) {
    if (view.state === "awaiting_confirmation") {
      view = await confirmStep(view);
      continue;
    }
    if (view.state !== "running") break;
    await new Promise((r) => setTimeout(r, 250));
    reply = await api("/api/v1/jobs/get", { id: view.id });
    view = reply.json.data || {};
    if (onView) onView(view);
  }
  if (view.state === "cancelled") throw new Error(view.error || "已取消，未执行");
  if (view.state !== "completed") throw new Error(view.error || "任务未完成");
  return view.result || {};
}

function renderStatus(data) {
  const list = $("status");
  list.replaceChildren();
  const rows = [["设备", data.deviceName], ["系统", data.system + " " + data.systemVersion], ["版本", data.version]];
  for (const [key, value] of rows) {
    const dt = document.createElement("dt");
    dt.textContent = key;
    const dd = document.createElement("dd");
    dd.textContent = value === undefined ? "" : String(value);
    list.append(dt, dd);
  }
}

async function listProjects() {
  const result = await job("projects");
  const list = $("project-list");
  list.replaceChildren();
  for (const project of result.projects || []) {
    const item = document.createElement("li");
    item.textContent = project.name;
    item.dataset.id = project.id;
    item.className = "project";
    item.addEventListener("click", () => openProject(project).catch((e) => say(e.message)));
    list.append(item);
  }
  if (!list.children.length) {
    const item = document.createElement("li");
    item.textContent = "电脑上还没有项目";
    list.append(item);
  }
  show("projects");
}

async function openProject(project) {
  state.project = project;
  closeFile();
  $("build-panel").hidden = true;
  $("project-name").textContent = project.name;
  showView("files");
  show("project");
  await loadTree();
  await loadSessions();
}

async function loadSessions(selected) {
  const result = await job("ai_sessions", state.project.id);
  const select = $("ai-session");
  select.replaceChildren();
  const fresh = document.createElement("option");
  fresh.value = "";
  fresh.textContent = "新会话";
  select.append(fresh);
  for (const session of result.sessions || []) {
    const option = document.createElement("option");
    option.value = session.id;
    option.textContent = session.title || session.id;
    select.append(option);
  }
  select.value = selected || "";
  $("ai-output").replaceChildren();
  $("ai-state").textContent = "";
  fillTerminalSessions(result.sessions || []);
  await loadVuzeGrant();
  await loadModels();
}

// The models saved on the phone (never their keys); the project's own
// choice comes first selected.
async function loadModels() {
  const result = await job("ai_connections", state.project.id);
  state.models = result.connections || [];
  const select = $("ai-model");
  select.replaceChildren();
  state.models.forEach((model, index) => {
    const option = document.createElement("option");
    option.value = String(index);
    option.textContent = (model.name || model.provider || "模型") + " · " + model.model;
    if (model.id === result.defaultID && model.model === result.defaultModel) option.selected = true;
    select.append(option);
  });
  if (!select.children.length) {
    const option = document.createElement("option");
    option.value = "";
    option.textContent = "电脑上还没有模型";
    select.append(option);
  }
  fillEfforts();
}

function fillEfforts() {
  const model = state.models[Number($("ai-model").value)];
  const select = $("ai-effort");
  select.replaceChildren();
  for (const effort of (model && model.efforts) || []) {
    const option = document.createElement("option");
    option.value = effort.id;
    option.textContent = effort.name || effort.id;
    select.append(option);
  }
  select.hidden = select.children.length <= 1;
}

// Sends one message into an agent run on the phone and shows its answer as
// it streams in; approvals the run asks for come up as confirmations.
async function sendAI(event) {
  event.preventDefault();
  const text = $("ai-text").value.trim();
  if (!text || !state.project) return;
  say("");
  const output = $("ai-output");
  const asked = document.createElement("div");
  asked.className = "user";
  asked.textContent = "› " + text;
  const answer = document.createElement("div");
  output.append(asked, answer);
  $("ai-text").value = "";
  $("ai-send").disabled = true;
  $("ai-state").textContent = "运行中…";
  const args = { text };
  if ($("ai-session").value) args.sessionID = $("ai-session").value;
  const model = state.models && state.models[Number($("ai-model").value)];
  if (model && $("ai-model").value !== "") {
    args.connectionID = model.id;
    args.model = model.model;
    if (!$("ai-effort").hidden && $("ai-effort").value) args.reasoningEffort = $("ai-effort").value;
  }
  try {
    const result = await job("ai_send", state.project.id, args, (view) => {
      if (typeof view.text === "string") answer.textContent = view.text;
      output.scrollTop = output.scrollHeight;
    });
    const last = (result.messages || []).filter((m) => m.role === "assistant").pop();
    if (last && typeof last.content === "string" && last.content) answer.textContent = last.content;
    $("ai-state").textContent = result.state === "completed" || result.state === "idle" ? "完成" : result.state || "";
    if (result.sessionID && $("ai-session").value !== result.sessionID) {
      const option = document.createElement("option");
      option.value = result.sessionID;
      option.textContent = text.slice(0, 30);
      $("ai-session").append(option);
      $("ai-session").value = result.sessionID;
      $("term-session").append(option.cloneNode(true));
      await loadVuzeGrant();
    }
  } catch (e) {
    $("ai-state").textContent = "";
    say(e.message);
  } finally {
    $("ai-send").disabled = false;
  }
}

async function loadTree() {
  const result = await job("tree", state.project.id);
  const tree = $("tree");
  tree.replaceChildren();
  const entries = (result.entries || []).slice().sort((a, b) => a.path.localeCompare(b.path));
  for (const entry of entries) {
    const item = document.createElement("li");
    const depth = entry.path.split("/").length - 1;
    item.style.paddingLeft = 8 + depth * 14 + "px";
    item.textContent = entry.path.split("/").pop() + (entry.folder ? "/" : "");
    item.dataset.path = entry.path;
    if (entry.folder) item.className = "folder";
    else if (state.file && state.file.path === entry.path) item.className = "open";
    else item.addEventListener("click", () => openFile(entry.path).catch((e) => say(e.message)));
    tree.append(item);
  }
  if (result.limited) say("文件较多，仅列出前 2000 项");
}

function closeFile() {
  state.file = null;
  $("file-path").textContent = "未打开文件";
  $("text").value = "";
  $("text").disabled = true;
  $("save").disabled = true;
  $("history").disabled = true;
  $("backup-list").hidden = true;
  $("reload").hidden = true;
}

async function openFile(path) {
  say("");
  const result = await job("read", state.project.id, { path });
  state.file = { path, sha256: result.sha256 };
  $("file-path").textContent = path;
  $("text").value = result.text;
  $("text").disabled = false;
  $("save").disabled = false;
  $("history").disabled = false;
  $("backup-list").hidden = true;
  $("reload").hidden = true;
  for (const item of $("tree").children) item.classList.toggle("open", item.dataset.path === path);
}

// The versions the phone kept of the open file before remote changes
// replaced it; one of them can be put back (after the confirmation, and only
// over the version this browser has read).
async function showBackups() {
  if (!state.file) return;
  say("");
  const list = $("backup-list");
  if (!list.hidden) {
    list.hidden = true;
    return;
  }
  const path = state.file.path;
  const result = await job("backups", state.project.id, { path });
  list.replaceChildren();
  for (const backup of (result.backups || []).slice().sort((a, b) => b.date - a.date)) {
    const li = document.createElement("li");
    li.dataset.id = backup.id;
    li.textContent = "恢复 " + (backup.date ? new Date(backup.date * 1000).toLocaleString() : backup.id) + " 的版本";
    li.addEventListener("click", () => restoreBackup(path, backup.id).catch((e) => say(e.message)));
    list.append(li);
  }
  if (!list.children.length) list.append(item("没有远程修改前的备份"));
  list.hidden = false;
}

async function restoreBackup(path, backupID) {
  const old = await job("backup_read", state.project.id, { path, backupID });
  await job("restore", state.project.id, { path, text: old.text, sha256: state.file.sha256 });
  await openFile(path);
  say("已恢复备份", true);
}

async function saveFile() {
  if (!state.file) return;
  say("");
  const file = state.file;
  try {
    const result = await job("save", state.project.id, { path: file.path, text: $("text").value, sha256: file.sha256 });
    file.sha256 = result.sha256;
    say("已保存", true);
  } catch (e) {
    // Changed on the phone or by another client: keep the draft and offer a fresh read.
    if (e.message.startsWith("409")) $("reload").hidden = false;
    say(e.message);
  }
}

// A build on the phone: its console streams in while it runs; the packages
// it made are offered for download.
async function buildProject() {
  say("");
  $("build").disabled = true;
  $("build-panel").hidden = false;
  $("build-log").textContent = "等待确认…";
  $("artifacts").replaceChildren();
  try {
    const result = await job("build", state.project.id, {}, (view) => {
      if (view.live && typeof view.live.log === "string") $("build-log").textContent = view.live.log;
    });
    $("build-log").textContent = result.success ? "构建成功" : "构建未成功";
    for (const artifact of result.artifacts || []) {
      const link = await job("artifact_download", state.project.id, { buildID: result.buildID, name: artifact.name });
      const item = document.createElement("li");
      const anchor = document.createElement("a");
      anchor.href = link.url;
      anchor.download = link.name;
      anchor.textContent = link.name;
      item.append(anchor);
      $("artifacts").append(item);
    }
  } catch (e) {
    $("build-log").textContent = "";
    say(e.message);
  } finally {
    $("build").disabled = false;
  }
}

// The phone's Documents folder as a whole: folders, downloads and uploads of
// any file, sent in chunks and written only after the confirmation.
async function openDocs(path) {
  say("");
  const result = await job("sandbox_list", "", { path });
  state.docs = path;
  $("docs-path").textContent = "Documents" + (path ? "/" + path : "");
  $("docs-up").disabled = !path;
  const list = $("docs-list");
  list.replaceChildren();
  for (const entry of result.entries || []) {
    const item = document.createElement("li");
    item.textContent = entry.name + (entry.folder ? "/" : "");
    item.dataset.path = entry.path;
    item.className = entry.folder ? "project" : "file";
    item.addEventListener("click", () => (entry.folder ? openDocs(entry.path) : downloadDoc(entry.path)).catch((e) => say(e.message)));
    list.append(item);
  }
  if (result.limited) say("文件较多，仅列出前 4000 项");
  show("docs");
}

async function downloadDoc(path) {
  const link = await job("sandbox_download", "", { path });
  const anchor = document.createElement("a");
  anchor.href = link.url;
  anchor.download = link.name.split("/").pop();
  anchor.click();
}

async function uploadDoc() {
  const picked = $("docs-upload").files[0];
  if (!picked) return;
  say("");
  try {
    const bytes = new Uint8Array(await picked.arrayBuffer());
    let inputID = "";
    let offset = 0;
    do {
      const args = { offset, data: base64(bytes.subarray(offset, offset + 524288)), name: picked.name };
      if (inputID) args.inputID = inputID;
      const sent = await job("input_chunk", "", args);
      inputID = sent.inputID;
      offset = sent.bytes;
    } while (offset < bytes.length);
    const path = (state.docs ? state.docs + "/" : "") + picked.name;
    const probe = await job("sandbox_upload_probe", "", { path });
    await job("sandbox_upload", "", { path, inputID, sha256: probe.sha256 });
    await openDocs(state.docs);
    say("已上传 " + path, true);
  } catch (e) {
    say(e.message);
  } finally {
    $("docs-upload").value = "";
  }
}

function base64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function uploadFile() {
  const picked = $("upload").files[0];
  if (!picked) return;
  say("");
  try {
    const bytes = new Uint8Array(await picked.arrayBuffer());
    const folder = state.file && state.file.path.includes("/") ? state.file.path.replace(/\/[^/]*$/, "/") : "";
    const path = folder + picked.name;
    await job("upload", state.project.id, { path, data: base64(bytes), sha256: "missing" });
    say("已上传 " + path, true);
    await loadTree();
  } catch (e) {
    say(e.message);
  } finally {
    $("upload").value = "";
  }
}

let waitTimer = 0;

async function refresh() {
  const reply = await api("/api/v1/status");
  if (reply.status === 401) {
    state.csrf = "";
    $("logout").hidden = true;
    $("device").textContent = "";
    show("pair");
    return;
  }
  if (reply.status !== 200) {
    say(errorText(reply.json, "服务暂不可用"));
    return;
  }
  const session = reply.json.session || {};
  state.csrf = session.csrf || "";
  state.permission = session.permission || "";
  $("device").textContent = session.name || "";
  $("logout").hidden = false;
  say("");
  if (state.permission === "workspace") {
    clearTimeout(waitTimer);
    try { await listProjects(); } catch (e) { say(e.message); }
  } else {
    renderStatus(reply.json.data || {});
    show("waiting");
    clearTimeout(waitTimer);
    waitTimer = setTimeout(refresh, 3000);
  }
}

async function pair(event) {
  event.preventDefault();
  say("");
  const reply = await api("/api/v1/pair", {
    code: $("code").value.trim(),
    name: $("name").value.trim(),
    workspace: $("workspace").checked,
  });
  if (reply.status !== 200) {
    say(errorText(reply.json, "配对失败"));
    return;
  }
  $("code").value = "";
  await refresh();
}

async function logout() {
  await api("/api/v1/logout", {});
  state.csrf = "";
  await refresh();
}

document.addEventListener("DOMContentLoaded", () => {
  $("pair-form").addEventListener("submit", (event) => pair(event).catch((e) => say("连接失败：" + e.message)));
  $("logout").addEventListener("click", logout);
  $("back").addEventListener("click", () => { closeTerminal(); listProjects().catch((e) => say(e.message)); });
  $("save").addEventListener("click", saveFile);
  $("history").addEventListener("click", () => showBackups().catch((e) => say(e.message)));
  $("build").addEventListener("click", buildProject);
  $("open-docs").addEventListener("click", () => openDocs("").catch((e) => say(e.message)));
  $("docs-back").addEventListener("click", () => listProjects().catch((e) => say(e.message)));
  $("docs-up").addEventListener("click", () => openDocs(state.docs.split("/").slice(0, -1).join("/")).catch((e) => say(e.message)));
  $("docs-upload").addEventListener("change", uploadDoc);
  $("reload").addEventListener("click", () => state.file && openFile(state.file.path).catch((e) => say(e.message)));
  $("upload").addEventListener("change", uploadFile);
  $("ai-form").addEventListener("submit", sendAI);
  $("ai-session").addEventListener("change", () => {
    $("ai-output").replaceChildren();
    $("ai-state").textContent = "";
    loadVuzeGrant().catch((e) => say(e.message));
  });
  $("vuze-grant").addEventListener("change", () => setVuzeGrant($("vuze-grant").checked));
  $("ai-model").addEventListener("change", fillEfforts);
  for (const tab of $("tabs").children) tab.addEventListener("click", () => showView(tab.dataset.view));
  $("git-refresh").addEventListener("click", () => loadGit().catch((e) => say(e.message)));
  $("git-init").addEventListener("click", () => gitStep("git_init", {}));
  $("git-stage").addEventListener("click", () => stageSelected(false));
  $("git-unstage").addEventListener("click", () => stageSelected(true));
  $("git-pull").addEventListener("click", () => gitStep("git_pull", {}));
  $("git-push").addEventListener("click", () => gitStep("git_push", {}));
  $("git-commit-form").addEventListener("submit", commit);
  $("git-create-branch").addEventListener("click", () => {
    const name = $("git-new-branch").value.trim();
    if (name) gitStep("git_branch", { operation: "create", name }).then(() => { $("git-new-branch").value = ""; });
  });
  $("git-branch").addEventListener("change", () => gitStep("git_branch", { operation: "checkout", name: $("git-branch").value }));
  $("settings-form").addEventListener("submit", proposeSettings);
  $("term-start").addEventListener("click", startTerminal);
  $("term-stop").addEventListener("click", stopTerminal);
  $("term-form").addEventListener("submit", sendTerminal);
  $("term-session").addEventListener("change", () => terminalStatus().catch((e) => say(e.message)));
  $("name").value = (navigator.platform || "Browser").slice(0, 64);
  refresh().catch((e) => say(e.message));
});

// ---------------------------------------------------------------- views of a project

function showView(name) {
  for (const tab of $("tabs").children) tab.classList.toggle("current", tab.dataset.view === name);
  for (const view of ["files", "git", "settings", "terminal"]) $("view-" + view).hidden = view !== name;
  state.view = name;
  say("");
  const load = { git: loadGit, settings: loadSettings, terminal: terminalStatus }[name];
  if (load) load().catch((e) => say(e.message));
}

function item(text, className) {
  const li = document.createElement("li");
  li.textContent = text;
  if (className) li.className = className;
  return li;
}

// ---------------------------------------------------------------- Git

async function loadGit() {
  const status = await job("git_status", state.project.id);
  const empty = status.repositoryInitialized === false;
  $("git-empty").hidden = !empty;
  $("git-main").hidden = empty;
  $("git-diff").hidden = true;
  if (empty) return;
  const files = $("git-files");
  files.replaceChildren();
  for (const file of status.files || []) {
    const li = document.createElement("li");
    li.dataset.path = file.path;
    const box = document.createElement("input");
    box.type = "checkbox";
    const name = document.createElement("span");
    name.className = "grow";
    name.textContent = file.path;
    name.addEventListener("click", () => showDiff(file).catch((e) => say(e.message)));
    const flag = document.createElement("span");
    flag.className = "flag";
    flag.textContent = [file.staged ? "已暂存" : "", file.unstaged ? "未暂存" : "", file.conflict ? "冲突" : ""].filter(Boolean).join(" · ");
    li.append(box, name, flag);
    files.append(li);
  }
  if (!files.children.length) files.append(item("没有未提交的更改"));
  const relation = status.comparisonKnown ? "，领先 " + (status.ahead || 0) + " · 落后 " + (status.behind || 0) : "";
  $("git-summary").textContent = "当前分支 " + (status.branch || "（无）") + relation;
  const branches = await job("git_branches", state.project.id);
  const select = $("git-branch");
  select.replaceChildren();
  for (const branch of branches.branches || []) {
    if (branch.remote) continue;
    const option = document.createElement("option");
    option.value = option.textContent = branch.name;
    if (branch.current) option.selected = true;
    select.append(option);
  }
  const history = await job("git_history", state.project.id);
  const list = $("git-history");
  list.replaceChildren();
  for (const entry of history.history || []) {
    const when = entry.date ? new Date(entry.date * 1000).toLocaleString() : "";
    list.append(item(String(entry.message || "").split("\n")[0] + " — " + (entry.author || "") + " " + when));
  }
  if (!list.children.length) list.append(item("尚无提交"));
}

async function showDiff(file) {
  const result = await job("git_diff", state.project.id, { path: file.path, staged: !!file.staged && !file.unstaged });
  $("git-diff").textContent = result.diff || "（没有差异）";
  $("git-diff").hidden = false;
}

function selectedPaths() {
  return [...$("git-files").querySelectorAll("li")].filter((li) => li.querySelector("input:checked")).map((li) => li.dataset.path);
}

async function gitStep(action, args) {
  say("");
  try {
    const result = await job(action, state.project.id, args);
    say(result.message || "已完成", true);
  } catch (e) {
    say(e.message);
  }
  await loadGit().catch((e) => say(e.message));
}

function stageSelected(unstage) {
  const paths = selectedPaths();
  if (!paths.length) return say("请先勾选文件");
  return gitStep("git_stage", unstage ? { paths, unstage: true } : { paths });
}

async function commit(event) {
  event.preventDefault();
  const message = $("git-message").value.trim();
  if (!message) return say("请输入提交说明");
  await gitStep("git_commit", { message });
  $("git-message").value = "";
}

// ---------------------------------------------------------------- build settings and builds

function options(select, values, current) {
  select.replaceChildren();
  for (const value of values) {
    const option = document.createElement("option");
    option.value = option.textContent = value;
    select.append(option);
  }
  if (current && !values.includes(current)) {
    const option = document.createElement("option");
    option.value = option.textContent = current;
    select.append(option);
  }
  select.value = current || "";
}

function sdkName(sdk) { return typeof sdk === "string" ? sdk : sdk && (sdk.version || sdk.name) || ""; }

async function loadSettings() {
  const config = await job("config", state.project.id);
  const settings = config.effectiveSettings || {};
  state.settings = settings;
  $("settings-note").textContent = config.needsPreparation ? config.message || "尚未初始化本机构建配置" : "修改会先作为提议，再单独确认后写入 Quillfold.json。";
  $("settings-form").hidden = !!config.needsPreparation;
  options($("set-sdk"), (config.availableSDKs || []).map(sdkName).filter(Boolean), settings.sdkVersion);
  options($("set-cxx"), config.availableCxxStandards || [], settings.cxxStandard);
  $("set-target").value = settings.deploymentTarget || "";
  $("set-symbols").value = settings.symbolPolicy || "auto";
  await loadBuilds();
}

async function proposeSettings(event) {
  event.preventDefault();
  say("");
  const wanted = { sdkVersion: $("set-sdk").value, deploymentTarget: $("set-target").value.trim(), cxxStandard: $("set-cxx").value, symbolPolicy: $("set-symbols").value };
  const changed = {};
  for (const [key, value] of Object.entries(wanted)) if (value && value !== String(state.settings[key] || (key === "symbolPolicy" ? "auto" : ""))) changed[key] = value;
  if (!Object.keys(changed).length) return say("设置没有变化");
  try {
    await job("settings", state.project.id, changed);
    say("构建设置已更新", true);
    await loadSettings();
  } catch (e) {
    say(e.message);
  }
}

async function loadBuilds() {
  const result = await job("builds", state.project.id);
  const list = $("build-list");
  list.replaceChildren();
  for (const build of result.builds || []) {
    const li = item((build.modified ? new Date(build.modified * 1000).toLocaleString() + " · " : "") + build.buildID + " ");
    li.dataset.build = build.buildID;
    for (const name of build.artifacts || []) {
      const button = document.createElement("button");
      button.textContent = name;
      button.addEventListener("click", async () => {
        try {
          const link = await job("artifact_download", state.project.id, { buildID: build.buildID, name });
          const anchor = document.createElement("a");
          anchor.href = link.url;
          anchor.download = link.name;
          anchor.click();
        } catch (e) {
          say(e.message);
        }
      });
      li.append(button);
    }
    list.append(li);
  }
  if (!list.children.length) list.append(item("还没有构建记录"));
}

// ---------------------------------------------------------------- VUZE grant of the selected AI session

async function loadVuzeGrant() {
  const box = $("vuze-grant");
  const session = $("ai-session").value;
  box.checked = false;
  box.disabled = !session;
  if (!session) return;
  const status = await job("vuze_tool_permission", state.project.id, { sessionID: session });
  if ($("ai-session").value === session) box.checked = !!status.enabled;
}

async function setVuzeGrant(enabled) {
  const session = $("ai-session").value;
  if (!session) return;
  say("");
  $("vuze-grant").disabled = true;
  try {
    const status = await job("vuze_tool_permission", state.project.id, { sessionID: session, enabled });
    $("vuze-grant").checked = !!status.enabled;
    say(status.enabled ? "本会话可直接使用 VUZE 工具" : "已撤销本会话的 VUZE 授权", true);
  } catch (e) {
    $("vuze-grant").checked = !enabled;
    say(e.message);
  } finally {
    $("vuze-grant").disabled = false;
  }
}

// ---------------------------------------------------------------- Linux terminal of a session

const terminal = { process: "", offset: 0, timer: 0, view: null };

function fillTerminalSessions(sessions) {
  const select = $("term-session");
  const previous = select.value;
  select.replaceChildren();
  for (const session of sessions) {
    const option = document.createElement("option");
    option.value = session.id;
    option.textContent = session.title || session.id;
    select.append(option);
  }
  if (previous) select.value = previous;
}

// The bundle's terminal emulator when the phone serves it; plain text otherwise.
function terminalView() {
  if (terminal.view) return terminal.view;
  const screen = $("term-screen");
  if (window.Terminal) {
    const xterm = new window.Terminal({ cols: 100, rows: 24, convertEol: true });
    xterm.open(screen);
    terminal.view = { write: (text) => xterm.write(text), clear: () => xterm.reset() };
  } else {
    const pre = document.createElement("pre");
    screen.append(pre);
    terminal.view = { write: (text) => { pre.textContent += text.replace(/\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r/g, ""); }, clear: () => { pre.textContent = ""; } };
  }
  return terminal.view;
}

function loadTerminalScript() {
  if (window.Terminal || document.getElementById("xterm-script")) return Promise.resolve();
  const css = document.createElement("link");
  css.rel = "stylesheet";
  css.href = "/terminal/xterm.css";
  document.head.append(css);
  return new Promise((resolve) => {
    const script = document.createElement("script");
    script.id = "xterm-script";
    script.src = "/terminal/xterm.js";
    script.onload = script.onerror = () => resolve();
    document.head.append(script);
  });
}

function terminalRunning(running) {
  $("term-stop").disabled = !running;
  $("term-input").disabled = $("term-send").disabled = !running;
  $("term-start").disabled = running;
}

async function terminalStatus() {
  await loadTerminalScript();
  terminalView();
  const session = $("term-session").value;
  if (!session) {
    $("term-state").textContent = "先在 AI 会话中建立会话";
    return;
  }
  try {
    const status = await job("terminal_status", state.project.id, { sessionID: session });
    const running = (status.processes || []).find((p) => p.running);
    $("term-state").textContent = running ? "进程运行中" : "可启动";
    if (running && running.process_id !== terminal.process) attachTerminal(running.process_id);
  } catch (e) {
    $("term-state").textContent = e.message;
  }
}

function attachTerminal(process) {
  terminal.process = process;
  terminal.offset = 0;
  terminalView().clear();
  terminalRunning(true);
  clearTimeout(terminal.timer);
  pollTerminal();
}

async function startTerminal() {
  say("");
  const session = $("term-session").value;
  if (!session) return say("先在 AI 会话中建立会话");
  try {
    const started = await job("terminal_start", state.project.id, { sessionID: session, command: $("term-command").value || "sh", columns: 100, rows: 24 });
    $("term-state").textContent = "进程运行中";
    attachTerminal(started.process_id);
  } catch (e) {
    say(e.message);
  }
}

async function pollTerminal() {
  const process = terminal.process;
  if (!process || !state.project) return;
  try {
    const chunk = await job("terminal_read", state.project.id, { sessionID: $("term-session").value, process_id: process, offset: terminal.offset });
    if (process !== terminal.process) return;
    if (typeof chunk.output === "string" && chunk.output) {
      // Output that is not UTF-8 on its own (a character cut at the chunk's end) comes as base64.
      const text = chunk.encoding === "base64"
        ? new TextDecoder().decode(Uint8Array.from(atob(chunk.output), (c) => c.charCodeAt(0)))
        : chunk.output;
      terminalView().write(text);
    }
    if (typeof chunk.next_offset === "number") terminal.offset = chunk.next_offset;
    if (!chunk.running) {
      $("term-state").textContent = "进程已结束" + (chunk.exit_code === null || chunk.exit_code === undefined ? "" : "（退出码 " + chunk.exit_code + "）");
      terminal.process = "";
      terminalRunning(false);
      return;
    }
  } catch (e) {
    $("term-state").textContent = e.message;
    terminal.process = "";
    terminalRunning(false);
    return;
  }
  terminal.timer = setTimeout(pollTerminal, chunkDelay());
}

function chunkDelay() { return document.hidden ? 3000 : 600; }

async function sendTerminal(event) {
  event.preventDefault();
  const line = $("term-input").value;
  if (!terminal.process) return;
  say("");
  try {
    await job("terminal_write", state.project.id, { sessionID: $("term-session").value, process_id: terminal.process, input: line + "\n" });
    $("term-input").value = "";
  } catch (e) {
    say(e.message);
  }
}

async function stopTerminal() {
  if (!terminal.process) return;
  try {
    await job("terminal_stop", state.project.id, { sessionID: $("term-session").value, process_id: terminal.process });
  } catch (e) {
    say(e.message);
  }
}

function closeTerminal() {
  clearTimeout(terminal.timer);
  terminal.process = "";
}
