// Finding and loading the agent SDK, and the sdk_check command that reports it.
// The SDK is ESM and installed with `npm install -g`, where `import` never looks,
// so it is resolved by hand and loaded lazily (a missing SDK is reported, not a crash).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createRequire } = require('node:module');
const { pathToFileURL } = require('node:url');
const { execFile } = require('node:child_process');

const { errorText, isDirectory, isObject } = require('./common.js');
const { emit, finish } = require('./output.js');
const { searchPathOutside } = require('./policy.js');

const SDK_PACKAGE = '@anthropic-ai/claude-agent-sdk';
const SDK_NOT_INSTALLED = 'Claude Agent SDK is not installed. Run: npm install -g @anthropic-ai/claude-agent-sdk';
// The folder of agent-bridge.js, beside which dev and test installs put the SDK.
const BRIDGE_DIR = path.dirname(__dirname);

class SdkNotFound extends Error {}

function resolveFrom(dir) {
  try {
    return createRequire(path.join(dir, 'x.js')).resolve(SDK_PACKAGE);
  } catch {
    return null;
  }
}

// Run from home with a PATH that leads nowhere into the project folder: there a
// `npm` of the folder's (through `.` or an entry inside it), or its .npmrc, would
// choose the SDK we import.
function npmGlobalRoot(projectDir) {
  const home = os.homedir();
  const cwd = path.isAbsolute(home) && isDirectory(home) ? home : '/';
  const searchPath = projectDir
    ? searchPathOutside(projectDir, process.env.PATH)
    : String(process.env.PATH || '').split(':').filter((dir) => path.isAbsolute(dir)).join(':');
  const env = { ...process.env, PATH: searchPath, PWD: cwd };
  return new Promise((resolve) => {
    execFile('npm', ['root', '-g'], { cwd, env, timeout: 5000, encoding: 'utf8', windowsHide: true }, (err, stdout) => {
      resolve(err ? null : String(stdout).trim() || null);
    });
  });
}

// Beside the entry file first (dev and test installs), then the global prefix of the
// node running us (the app's private runtime, or /usr for Debian's node), then
// whatever `npm root -g` says (honours a ~/.npmrc prefix; slowest, so last).
async function locateSdk(projectDir) {
  const nodePrefix = path.dirname(path.dirname(process.execPath));
  for (const dir of [BRIDGE_DIR, path.join(nodePrefix, 'lib', 'node_modules')]) {
    const entry = resolveFrom(dir);
    if (entry) return entry;
  }
  const globalRoot = await npmGlobalRoot(projectDir);
  const entry = globalRoot ? resolveFrom(globalRoot) : null;
  if (entry) return entry;
  throw new SdkNotFound(`${SDK_PACKAGE} was not found beside the bridge or in the global npm folders`);
}

// The SDK's package folder and its package.json, found from its entry upward.
function sdkPackage(entry) {
  let dir = path.dirname(entry);
  for (;;) {
    try {
      const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
      if (pkg && pkg.name === SDK_PACKAGE) return { dir, pkg };
    } catch {
      // no package.json here; keep walking up
    }
    const parent = path.dirname(dir);
    if (parent === dir) return null;
    dir = parent;
  }
}

function sdkVersion(entry) {
  const found = sdkPackage(entry);
  return found && typeof found.pkg.version === 'string' ? found.pkg.version : null;
}

async function loadSdk(projectDir) {
  const entry = await locateSdk(projectDir);
  const sdk = await import(pathToFileURL(entry).href);
  if (typeof sdk.query !== 'function') throw new Error(`${SDK_PACKAGE} at ${entry} has no query function`);
  return { sdk, entry, version: sdkVersion(entry) };
}

function loadFailureText(e) {
  if (e instanceof SdkNotFound) return SDK_NOT_INSTALLED;
  return `Failed to load the Claude Agent SDK: ${errorText(e)}`;
}

// The size of each platform's CLI as the SDK's manifest.json gives it, or null.
function manifestSizes(entry) {
  const found = sdkPackage(entry);
  try {
    const manifest = JSON.parse(fs.readFileSync(path.join(found.dir, 'manifest.json'), 'utf8'));
    return isObject(manifest.platforms) ? manifest.platforms : null;
  } catch {
    return null;
  }
}

// The SDK looks for its native CLI in an optional per-platform package, resolved
// from its own folder. npm creates the file with its mode before it writes it, so
// one cut short is executable: only the size the SDK's manifest gives makes it whole.
function platformBinary(entry) {
  const req = createRequire(entry);
  const key = `${process.platform}-${process.arch}`;
  const names = process.platform === 'linux' ? [key, `${key}-musl`] : [key];
  const exe = process.platform === 'win32' ? 'claude.exe' : 'claude';
  let notExecutable = null;
  for (const name of names) {
    let file;
    try {
      file = req.resolve(`${SDK_PACKAGE}-${name}/${exe}`);
    } catch {
      continue;
    }
    try {
      fs.accessSync(file, fs.constants.X_OK);
    } catch {
      notExecutable = file;
      continue;
    }
    const sizes = manifestSizes(entry);
    const expected = sizes && isObject(sizes[name]) ? sizes[name].size : undefined;
    if (!Number.isSafeInteger(expected)) return { error: `The SDK's manifest.json gives no size for the Claude Code binary ${file}` };
    let actual = null;
    try {
      actual = fs.statSync(file).size;
    } catch {
      // gone since it resolved: not whole either
    }
    if (actual !== expected) return { error: `The Claude Code binary holds ${actual} of its ${expected} bytes: ${file}` };
    return { path: file };
  }
  if (notExecutable) return { error: `The Claude Code binary is not executable: ${notExecutable}` };
  return { error: `The Claude Code binary for ${key} is missing (${SDK_PACKAGE}-${key})` };
}

async function sdkCheck() {
  let loaded;
  try {
    loaded = await loadSdk();
  } catch (e) {
    emit({ type: 'sdk_check_result', installed: false, error: loadFailureText(e) });
    return finish();
  }
  const binary = platformBinary(loaded.entry);
  const result = { type: 'sdk_check_result', installed: !binary.error };
  if (loaded.version) result.version = loaded.version;
  if (binary.path) result.cliPath = binary.path;
  if (binary.error) result.error = binary.error;
  emit(result);
  return finish();
}

module.exports = { SdkNotFound, loadSdk, loadFailureText, sdkCheck };
