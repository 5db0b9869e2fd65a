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
  for (const [key, label] of [["path", "文件"], ["destination", "目标"], ["project", "项目"], ["name", "名称"], ["details", "说明"]]) {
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

const summaries = { save: "保存文件", upload: "上传文件", restore: "恢复备份", copy: "复制文件", move: "移动文件" };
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
    item.textContent = "手机上还没有项目";
    list.append(item);
  }
  show("projects");
}

async function openProject(project) {
  state.project = project;
  closeFile();
  $("build-panel").hidden = true;
  $("project-name").textContent = project.name;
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
  $("reload").hidden = true;
  for (const item of $("tree").children) item.classList.toggle("open", item.dataset.path === path);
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
  $("back").addEventListener("click", () => listProjects().catch((e) => say(e.message)));
  $("save").addEventListener("click", saveFile);
  $("build").addEventListener("click", buildProject);
  $("open-docs").addEventListener("click", () => openDocs("").catch((e) => say(e.message)));
  $("docs-back").addEventListener("click", () => listProjects().catch((e) => say(e.message)));
  $("docs-up").addEventListener("click", () => openDocs(state.docs.split("/").slice(0, -1).join("/")).catch((e) => say(e.message)));
  $("docs-upload").addEventListener("change", uploadDoc);
  $("reload").addEventListener("click", () => state.file && openFile(state.file.path).catch((e) => say(e.message)));
  $("upload").addEventListener("change", uploadFile);
  $("ai-form").addEventListener("submit", sendAI);
  $("ai-session").addEventListener("change", () => { $("ai-output").replaceChildren(); $("ai-state").textContent = ""; });
  $("name").value = (navigator.platform || "Browser").slice(0, 64);
  refresh().catch((e) => say(e.message));
});
