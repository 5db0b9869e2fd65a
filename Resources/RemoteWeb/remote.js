// The browser side of remote access: pairs with the code shown on the phone,
// then lists the projects through the workspace job API. Every text from the
// phone goes into the page as text, never as markup.
"use strict";

const state = { csrf: "", permission: "" };
const $ = (id) => document.getElementById(id);

function show(id) {
  for (const section of ["pair", "waiting", "projects"]) $(section).hidden = section !== id;
}

function say(text) { $("message").textContent = text || ""; }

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

async function job(action, projectID, args) {
  let reply = await api("/api/v1/workspace", { action, projectID: projectID || "", arguments: args || {} });
  let view = reply.json.data || {};
  if (reply.status !== 200 || view.error) throw new Error(view.error || errorText(reply.json, "请求失败"));
  for (let i = 0; i < 120 && view.state === "running"; i++) {
    await new Promise((r) => setTimeout(r, 250));
    reply = await api("/api/v1/jobs/get", { id: view.id });
    view = reply.json.data || {};
  }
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
    list.append(item);
  }
  if (!list.children.length) {
    const item = document.createElement("li");
    item.textContent = "手机上还没有项目";
    list.append(item);
  }
  show("projects");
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
  $("name").value = (navigator.platform || "Browser").slice(0, 64);
  refresh().catch((e) => say(e.message));
});
