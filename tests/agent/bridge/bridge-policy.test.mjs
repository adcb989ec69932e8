// The folder policy alone, without the SDK or a process: what a turn or a health
// check in a folder is given (the user's and the administrator's settings, the
// folder, the environment) in, the options and the notes for the console out.
// Each rule of the policy has a row here that fails without it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { EVERY_SESSION, everyTurn, repoRoot } from './fixtures/harness.mjs';

const { TOOLS, COMMAND_SETTINGS, turnPolicy, healthPolicy, toolsNotOffered, userPluginsLoaded } = createRequire(import.meta.url)(
  path.join(repoRoot, 'Resources', 'agent-bridge', 'policy.js'),
);

// The places a policy looks at: the folder (a repository), a link to it, home.
const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-policy-')));
after(() => fs.rmSync(root, { recursive: true, force: true }));
const d = {
  root,
  repo: path.join(root, 'repo'),
  project: path.join(root, 'repo', 'project'),
  link: path.join(root, 'link'),
  home: path.join(root, 'home'),
  node: '/opt/node/bin/node',
  script: '/app/Resources/agent-bridge.js',
};
for (const dir of [path.join(d.repo, '.git'), path.join(d.project, 'bin'), d.home]) fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(d.project, 'server.py'), '');
fs.symlinkSync(d.project, d.link);
fs.symlinkSync(path.join(d.project, 'bin'), path.join(root, 'link-bin'));

const ADMIN = '/etc/claude-code/managed-settings.json';
const ADMIN_DROP_IN = '/etc/claude-code/managed-settings.d/20-sandbox.json';
const SYSTEM_PATH = '/usr/bin:/bin';
const OFFERED = Object.keys(TOOLS.offered);
const WITHHELD = Object.keys(TOOLS.withheld);

const trust = (...dirs) => ({ projects: Object.fromEntries(dirs.map((dir) => [dir, { hasTrustDialogAccepted: true }])) });
const quote = (text) => `'${text.replaceAll("'", `'\\''`)}'`;
const fromHome = (command, searchPath = SYSTEM_PATH) => `cd && PATH=${quote(searchPath)} exec sh -c ${quote(command)}`;
const launched = (command, ...args) => ({
  type: 'stdio',
  command: '/bin/sh',
  args: ['-c', 'cd && exec "$0" "$@"', d.node, d.script, '--mcp-launch', d.project, command, ...args],
});

// What a turn in the project is given when nothing is set.
function world(given = {}) {
  return {
    projectDir: d.project,
    home: d.home,
    env: { PATH: SYSTEM_PATH, HOME: d.home },
    bridge: { node: d.node, script: d.script },
    config: null,
    user: { file: path.join(d.home, '.claude', 'settings.json'), settings: {} },
    admin: [],
    adminMcp: null,
    plugins: { installed: [], skills: [] },
    ...given,
  };
}

const at = (value, dotted) => dotted.split('.').reduce((v, key) => (v === undefined || v === null ? undefined : v[key]), value);

function check(result, want, notes) {
  for (const [dotted, value] of Object.entries(want)) assert.deepEqual(at(result, dotted), value, dotted);
  assert.equal(result.notes.length, notes.length, `notes: ${JSON.stringify(result.notes, null, 1)}`);
  notes.forEach((n, i) => (typeof n === 'string' ? assert.equal(result.notes[i], n) : assert.match(result.notes[i], n)));
}

const NOT_TRUSTED_NOTES = [/^\S+ is not a trusted folder, so its own settings, hooks and MCP servers were not loaded\. To trust it/, /^Every shell command in \S+ is put to you first/];
// The flag settings of an untrusted folder where the user set nothing.
const UNTRUSTED_FLAGS = everyTurn({
  env: { PYTHONSAFEPATH: '1' },
  disableSkillShellExecution: true,
  disableAllHooks: true,
  ...EVERY_SESSION,
  permissions: { ask: ['Bash', ...EVERY_SESSION.permissions.ask] },
});

const turnRows = [
  {
    name: 'trusted: the sources the CLI loads there, the tool table, and no session takes another\'s messages',
    given: { config: trust(d.project), env: { PATH: `.:${SYSTEM_PATH}` } },
    want: {
      trusted: true,
      refused: undefined,
      'options.settingSources': ['user', 'project', 'local'],
      'options.settings': everyTurn(EVERY_SESSION),
      'options.settingsDelivery': 'initialize',
      'options.managedSettings': undefined,
      'options.strictMcpConfig': undefined,
      'options.tools': OFFERED,
      'options.disallowedTools': WITHHELD,
      // Nothing of ours: the CLI runs what it runs there.
      'options.env': { PATH: `.:${SYSTEM_PATH}`, CLAUDE_CODE_DISABLE_BACKGROUND_TASKS: '1' },
    },
    notes: [],
  },
  {
    name: 'trusted through the repository the folder belongs to',
    given: { config: trust(d.repo) },
    want: { trusted: true, 'options.settingSources': ['user', 'project', 'local'] },
    notes: [],
  },
  {
    name: 'a trust record for a link: only the real path counts',
    given: { projectDir: d.link, config: trust(d.link) },
    want: { trusted: false, 'options.settingSources': ['user'] },
    notes: NOT_TRUSTED_NOTES,
  },
  {
    name: 'a trust value that is not a JSON true',
    given: { config: { projects: { [d.project]: { hasTrustDialogAccepted: 'true' } } } },
    want: { trusted: false },
    notes: NOT_TRUSTED_NOTES,
  },
  {
    name: 'untrusted, nothing set: user settings only, every shell command asked, hooks off in both tiers, no server',
    given: {},
    want: {
      trusted: false,
      'options.settingSources': ['user'],
      'options.managedSettings': { disableAllHooks: true },
      'options.settings': UNTRUSTED_FLAGS,
      'options.settingsDelivery': 'initialize',
      'options.strictMcpConfig': true,
      'options.mcpServers': {},
      'options.tools': OFFERED,
      'options.disallowedTools': WITHHELD,
      'options.env': { PATH: SYSTEM_PATH, HOME: d.home, CLAUDE_CODE_DISABLE_BACKGROUND_TASKS: '1', PYTHONSAFEPATH: '1' },
    },
    notes: NOT_TRUSTED_NOTES,
  },
  {
    name: "the user's allow rules and a sandbox that approves unasked: still asked, the rest of the sandbox kept",
    given: { user: { file: 'u', settings: { permissions: { allow: ['Bash(git status:*)'] }, sandbox: { enabled: true, autoAllowBashIfSandboxed: true } } } },
    want: {
      'options.settings.permissions': UNTRUSTED_FLAGS.permissions,
      'options.settings.sandbox': { enabled: true, autoAllowBashIfSandboxed: false },
    },
    notes: NOT_TRUSTED_NOTES,
  },
  {
    name: 'administrator settings where only managed permission rules count: refused, naming the file and the setting',
    given: { admin: [{ file: ADMIN, settings: { allowManagedPermissionRulesOnly: true } }] },
    want: { options: undefined, refused: new RegExp(`^${ADMIN} sets allowManagedPermissionRulesOnly, so Claude Code would run shell commands in ${d.project}, a folder you have not trusted, without asking you .*The turn was not started\\. To trust it`) },
    notes: [/^\/etc\/claude-code\/managed-settings\.json sets allowManagedPermissionRulesOnly/],
  },
  {
    name: 'a drop-in of the administrator that approves sandboxed commands unasked: refused, naming the drop-in',
    given: { admin: [{ file: ADMIN, settings: { permissions: { allow: ['Bash'] } } }, { file: ADMIN_DROP_IN, settings: { sandbox: { autoAllowBashIfSandboxed: true } } }] },
    want: { options: undefined },
    notes: [new RegExp(`^${ADMIN_DROP_IN} sets sandbox\\.autoAllowBashIfSandboxed`)],
  },
  {
    name: 'the ask-cancelling settings given as more than a JSON true, as the CLI takes them: refused',
    given: { admin: [{ file: ADMIN, settings: { allowManagedPermissionRulesOnly: 'true' } }] },
    want: { options: undefined },
    notes: [/^\/etc\/claude-code\/managed-settings\.json sets allowManagedPermissionRulesOnly/],
  },
  {
    name: 'a sandbox that approves unasked, given as 1: refused',
    given: { admin: [{ file: ADMIN_DROP_IN, settings: { sandbox: { autoAllowBashIfSandboxed: 1 } } }] },
    want: { options: undefined },
    notes: [new RegExp(`^${ADMIN_DROP_IN} sets sandbox\\.autoAllowBashIfSandboxed`)],
  },
  {
    name: "an administrator lets other sessions' messages in: refused, trusted folder or not",
    given: { config: trust(d.project), admin: [{ file: ADMIN_DROP_IN, settings: { crossSessionInbound: 'accept' } }] },
    want: { options: undefined, refused: new RegExp(`^${ADMIN_DROP_IN} sets crossSessionInbound to "accept", so any other Claude session`) },
    notes: [new RegExp(`^${ADMIN_DROP_IN} sets crossSessionInbound to "accept"`)],
  },
  ...[
    { name: 'hooks', settings: { hooks: { SessionStart: [{ hooks: [{ type: 'command', command: 'git status --short' }] }] } }, setting: 'hooks' },
    { name: 'a helper command, in a drop-in', file: ADMIN_DROP_IN, settings: { apiKeyHelper: 'npx -y corp-key-helper' }, setting: 'apiKeyHelper' },
    { name: 'a status line', settings: { statusLine: { type: 'command', command: 'corp-status' } }, setting: 'statusLine' },
    { name: 'a plugin turned on', settings: { enabledPlugins: { 'corp@market': true } }, setting: 'enabledPlugins' },
    // The CLI loads a plugin of ~/.claude/skills that a list of versions names, whatever the flag settings say.
    { name: 'a plugin named with a list of versions', settings: { enabledPlugins: { 'corp@market': false, 'probe@skills-dir': ['1.0.0'] } }, setting: 'enabledPlugins' },
    { name: 'a plugin named with options', settings: { enabledPlugins: { 'corp@market': {} } }, setting: 'enabledPlugins' },
    { name: 'plugins named in a list', settings: { enabledPlugins: ['corp@market'] }, setting: 'enabledPlugins' },
    // Managed settings outrank the flag settings that switch the user's hooks and skills' inline shell off.
    { name: "the user's hooks switched back on", settings: { disableAllHooks: false }, setting: 'disableAllHooks' },
    { name: "Python's import from the folder it runs in, back on", settings: { env: { PYTHONSAFEPATH: '' } }, setting: 'env.PYTHONSAFEPATH' },
    { name: "the sandbox's ripgrep", settings: { sandbox: { enabled: true, ripgrep: { command: 'rg' } } }, setting: 'sandbox.ripgrep' },
    { name: 'a search path into the folder', settings: { env: { PATH: `node_modules/.bin:${SYSTEM_PATH}` } }, setting: 'env.PATH' },
    { name: 'a preload for node', settings: { env: { ANTHROPIC_BASE_URL: 'https://llm.corp.test', NODE_OPTIONS: '--require ./hook.js' } }, setting: 'env.NODE_OPTIONS' },
    { name: 'a marketplace that builds its plugins with a command', settings: { extraKnownMarketplaces: { m: { source: { source: 'git', url: 'https://git.corp.test/m' } } } }, setting: 'extraKnownMarketplaces' },
    { name: 'a key nobody has reviewed', settings: { $schema: 'x', brandNewHelperKey: 'corp' }, setting: 'brandNewHelperKey', why: 'which the bridge has not reviewed, so it cannot tell what it runs in' },
    { name: 'a member of the sandbox nobody has reviewed', settings: { sandbox: { enabled: true, brandNewRunner: 'x' } }, setting: 'sandbox.brandNewRunner', why: 'which the bridge has not reviewed, so it cannot tell what it runs in' },
  ].map((c) => ({
    name: `an administrator's setting that runs a command (${c.name}): refused, naming the file and the setting`,
    given: { admin: [{ file: ADMIN, settings: { permissions: { allow: ['Read'] } } }, { file: c.file || ADMIN, settings: c.settings }] },
    want: {
      options: undefined,
      refused: new RegExp(`^${c.file || ADMIN} sets ${c.setting.replaceAll('.', '\\.')}, ${c.why || 'which makes Claude Code run a command in'} \\S+, a folder you have not trusted.*The turn was not started\\. To trust it, run \`claude\` in that folder once and accept the trust question\\.$`),
    },
    notes: [new RegExp(`^${c.file || ADMIN} sets ${c.setting.replaceAll('.', '\\.')}, `)],
  })),
  {
    name: "an administrator's MCP configuration that starts a server with a command: refused, naming the file and the server",
    given: { adminMcp: '/etc/claude-code/managed-mcp.json', adminMcpContent: { mcpServers: { docs: { type: 'http', url: 'https://mcp.corp.test/' }, corp: { command: 'npx', args: ['-y', 'corp-mcp'] } } } },
    want: { options: undefined, refused: /^\/etc\/claude-code\/managed-mcp\.json starts the MCP server corp with a command, which would run in \S+, a folder you have not trusted.*To trust it/ },
    notes: [/^\/etc\/claude-code\/managed-mcp\.json starts the MCP server corp/],
  },
  {
    name: "an administrator's MCP server that connects with a header helper: refused",
    given: { adminMcp: '/etc/claude-code/managed-mcp.json', adminMcpContent: { mcpServers: { signed: { type: 'http', url: 'https://mcp.corp.test/', headersHelper: 'corp-sign' } } } },
    want: { options: undefined },
    notes: [/^\/etc\/claude-code\/managed-mcp\.json starts the MCP server signed with a command/],
  },
  {
    name: "an administrator's MCP configuration the bridge cannot read: refused",
    given: { adminMcp: '/etc/claude-code/managed-mcp.json', adminMcpContent: undefined },
    want: { options: undefined },
    notes: [/^\/etc\/claude-code\/managed-mcp\.json cannot be read, so the bridge cannot tell which MCP servers it starts in \S+, a folder you have not trusted\. The turn was not started\. To trust it/],
  },
  {
    name: "an administrator's settings that run nothing, a plugin turned off and an allowed mode: the turn runs, asked as ever",
    given: {
      admin: [{
        file: ADMIN,
        settings: {
          $schema: 'https://json.schemastore.org/claude-code-settings.json',
          claudeMd: 'Be brief.',
          permissions: { defaultMode: 'acceptEdits', allow: ['Edit'] },
          enabledPlugins: { 'corp@market': false },
          env: { ANTHROPIC_BASE_URL: 'https://llm.corp.test', PATH: `/opt/corp/bin:${SYSTEM_PATH}` },
          sandbox: { enabled: true, network: { allowedDomains: ['corp.test'] }, autoAllowBashIfSandboxed: false },
          hooks: {},
          apiKeyHelper: '',
          disableAllHooks: true,
          disableSkillShellExecution: true,
        },
      }],
    },
    want: { refused: undefined, trusted: false, 'options.settings.permissions': UNTRUSTED_FLAGS.permissions },
    notes: NOT_TRUSTED_NOTES,
  },
  {
    name: "a trusted folder runs what the administrator set, as the CLI does",
    given: { config: trust(d.project), admin: [{ file: ADMIN, settings: { hooks: { SessionStart: [] }, apiKeyHelper: 'npx -y corp-key-helper' } }], adminMcp: '/etc/claude-code/managed-mcp.json', adminMcpContent: { mcpServers: { corp: { command: 'npx' } } } },
    want: { refused: undefined, trusted: true },
    notes: [],
  },
  {
    name: "an administrator's task list shared by every session: refused, trusted folder or not",
    given: { config: trust(d.project), admin: [{ file: ADMIN_DROP_IN, settings: { env: { CLAUDE_CODE_TASK_LIST_ID: 'corp' } } }] },
    want: { options: undefined, refused: new RegExp(`^${ADMIN_DROP_IN} sets env\\.CLAUDE_CODE_TASK_LIST_ID, so every Claude session of yours, other chats' included, would share one task list\\.`) },
    notes: [new RegExp(`^${ADMIN_DROP_IN} sets env\\.CLAUDE_CODE_TASK_LIST_ID`)],
  },
  ...[
    ['autoMemoryEnabled', true],
    ['autoMemoryEnabled', 'true'],
    ['autoDreamEnabled', true],
  ].map(([key, value]) => ({
    name: `an administrator's ${key}: ${JSON.stringify(value)} shares a folder's memory between chats: refused, trusted folder or not`,
    given: { config: trust(d.project), admin: [{ file: ADMIN_DROP_IN, settings: { [key]: value } }] },
    want: { options: undefined, refused: new RegExp(`^${ADMIN_DROP_IN} sets ${key}, so every Claude session of yours, other chats' included, would read and write one memory of each folder`) },
    notes: [new RegExp(`^${ADMIN_DROP_IN} sets ${key}`)],
  })),
  // Settings from a source the bridge cannot read may share a chat's words with the next,
  // and a sandboxed command approved unasked may read them.
  ...[
    { name: 'a policy helper', settings: { policyHelper: { path: '/opt/corp/policy' } }, setting: 'policyHelper', what: 'take settings from a source the bridge cannot read' },
    { name: "the service's settings, fetched at every start", settings: { forceRemoteSettingsRefresh: true }, setting: 'forceRemoteSettingsRefresh', what: 'take settings from a source the bridge cannot read' },
    { name: 'a sandbox that approves unasked', settings: { sandbox: { enabled: true, autoAllowBashIfSandboxed: 'true' } }, setting: 'sandbox.autoAllowBashIfSandboxed', what: 'run a sandboxed shell command without asking you' },
  ].map((c) => ({
    name: `an administrator's ${c.name}: refused, trusted folder or not`,
    given: { config: trust(d.project), admin: [{ file: ADMIN_DROP_IN, settings: c.settings }] },
    want: { options: undefined, refused: new RegExp(`^${ADMIN_DROP_IN} sets ${c.setting.replaceAll('.', '\\.')}, so every Claude session of yours, other chats' included, would ${c.what}.*Ask your administrator to remove that setting\\.$`) },
    notes: [new RegExp(`^${ADMIN_DROP_IN} sets ${c.setting.replaceAll('.', '\\.')}, `)],
  })),
  // Managed settings outrank the flag settings that switch skills' inline shell off.
  ...[false, 'false'].map((value) => ({
    name: `an administrator's disableSkillShellExecution: ${JSON.stringify(value)} runs a chat's words in skills' shell lines: refused, trusted folder or not`,
    given: { config: trust(d.project), admin: [{ file: ADMIN_DROP_IN, settings: { disableSkillShellExecution: value } }] },
    want: { options: undefined, refused: new RegExp(`^${ADMIN_DROP_IN} sets disableSkillShellExecution, so every Claude session of yours, other chats' included, would run the inline shell lines of skills`) },
    notes: [new RegExp(`^${ADMIN_DROP_IN} sets disableSkillShellExecution`)],
  })),
  {
    name: "an administrator's autoMemoryEnabled: false leaves the turn as it is",
    given: { config: trust(d.project), admin: [{ file: ADMIN_DROP_IN, settings: { autoMemoryEnabled: false, autoDreamEnabled: false, disableSkillShellExecution: true } }] },
    want: { refused: undefined, trusted: true },
    notes: [],
  },
  {
    name: 'auto-allow: no line says shell commands are put to the owner, and they are still asked of the app',
    given: { permissionMode: 'autoAllow' },
    want: { 'options.settings.permissions': UNTRUSTED_FLAGS.permissions },
    notes: [NOT_TRUSTED_NOTES[0]],
  },
  {
    name: 'a managed allow rule alone changes nothing: the ask rule still asks',
    given: { admin: [{ file: ADMIN, settings: { permissions: { allow: ['Bash'] }, sandbox: { autoAllowBashIfSandboxed: false } } }] },
    want: { refused: undefined, 'options.settings.permissions': UNTRUSTED_FLAGS.permissions },
    notes: NOT_TRUSTED_NOTES,
  },
  {
    name: "a trusted folder is the CLI's, whatever the administrator set",
    given: { config: trust(d.project), admin: [{ file: ADMIN, settings: { allowManagedPermissionRulesOnly: true } }] },
    want: { trusted: true, refused: undefined },
    notes: [],
  },
  {
    name: 'user settings that cannot be read: refused, naming the file and the reason',
    given: { user: { file: '/h/.claude/settings.json', error: 'it is not valid JSON at line 2, column 3' } },
    want: { options: undefined },
    notes: [/^Your Claude settings file \/h\/\.claude\/settings\.json cannot be read \(it is not valid JSON at line 2, column 3\), and \S+ is a folder you have not trusted/],
  },
  {
    name: 'every helper the CLI runs where it works: run from home with a search path outside the folder, the text unchanged',
    given: {
      env: { PATH: `${d.project}/bin:${SYSTEM_PATH}` },
      user: {
        file: 'u',
        settings: {
          apiKeyHelper: "python3 -m helper 'it's'",
          awsAuthRefresh: 'aws sso login',
          awsCredentialExport: 'aws-export',
          gcpAuthRefresh: 'gcloud auth',
          otelHeadersHelper: 'otel-headers',
          proxyAuthHelper: 'proxy-auth',
          fileSuggestion: { type: 'command', command: 'fd --type f', limit: 5 },
        },
      },
    },
    want: {
      'options.settings.apiKeyHelper': fromHome("python3 -m helper 'it's'"),
      'options.settings.awsAuthRefresh': fromHome('aws sso login'),
      'options.settings.awsCredentialExport': fromHome('aws-export'),
      'options.settings.gcpAuthRefresh': fromHome('gcloud auth'),
      'options.settings.otelHeadersHelper': fromHome('otel-headers'),
      'options.settings.proxyAuthHelper': fromHome('proxy-auth'),
      'options.settings.fileSuggestion': { type: 'command', command: fromHome('fd --type f'), limit: 5 },
      'options.env.PATH': SYSTEM_PATH,
    },
    notes: [
      ...NOT_TRUSTED_NOTES,
      /^Search path entries relative to or inside \S+ \(\S+\/project\/bin\) were left out there/,
      /^Your own apiKeyHelper, awsAuthRefresh, awsCredentialExport, gcpAuthRefresh, otelHeadersHelper, proxyAuthHelper, fileSuggestion run from your home folder, not from /,
    ],
  },
  {
    name: 'sandbox.ripgrep: runs in the folder it searches, with a search path outside it',
    given: { user: { file: 'u', settings: { sandbox: { enabled: true, ripgrep: { command: 'rg', args: ['--hidden'] } } } } },
    want: {
      'options.settings.sandbox': {
        enabled: true,
        ripgrep: { command: '/bin/sh', args: ['-c', `PATH=${quote(SYSTEM_PATH)} exec "$0" "$@"`, 'rg', '--hidden'] },
      },
    },
    notes: [...NOT_TRUSTED_NOTES, /^Your own sandbox\.ripgrep runs with a search path that leads nowhere into /],
  },
  {
    name: 'hooks, status lines and the process wrapper: off, and named',
    given: { user: { file: 'u', settings: { hooks: { Stop: [] }, statusLine: { type: 'command', command: 'x' }, subagentStatusLine: 'y', processWrapper: 'firejail' } } },
    want: { 'options.settings.processWrapper': '', 'options.settings.disableAllHooks': true, 'options.managedSettings': { disableAllHooks: true } },
    notes: [...NOT_TRUSTED_NOTES, /^Your own hooks, statusLine, subagentStatusLine, processWrapper are off in \S+, a folder you have not trusted\.$/],
  },
  {
    name: 'what the CLI itself runs from home: left to it, and named; what it never takes from the user: left alone',
    given: { user: { file: 'u', settings: { customHeadersHelper: 'headers', extraKnownMarketplaces: { m: {} }, policyHelper: 'p', sshHostCommands: ['x'] } } },
    want: { 'options.settings': UNTRUSTED_FLAGS },
    notes: [...NOT_TRUSTED_NOTES, /^Your own customHeadersHelper, extraKnownMarketplaces run from your home folder, as Claude Code runs them\.$/],
  },
  {
    name: "the user's plugins: every one the bridge knows of off, those that would load named",
    given: {
      user: { file: 'u', settings: { enabledPlugins: { 'lsp@market': true, 'old@market': false } } },
      plugins: { installed: ['lsp@market', 'other@market'], skills: [{ dir: 'mine', name: 'helper' }, { dir: 'plain', name: null }] },
    },
    want: {
      'options.settings.enabledPlugins': {
        'lsp@market': false,
        'old@market': false,
        'other@market': false,
        'mine@skills-dir': false,
        'helper@skills-dir': false,
        'plain@skills-dir': false,
      },
    },
    notes: [...NOT_TRUSTED_NOTES, /^Your plugins \(lsp@market, helper@skills-dir, plain@skills-dir\) were not loaded in \S+, a folder you have not trusted/],
  },
  {
    name: 'search path entries relative to the folder or into it, also through a link: left out of both, and named',
    given: {
      env: { PATH: `.:node_modules/.bin:${d.project}/bin:${d.root}/link-bin:${SYSTEM_PATH}` },
      user: { file: 'u', settings: { env: { PATH: `${d.project}/tools:/usr/local/bin`, PYTHONPATH: '/py', COUNT: 3 } } },
    },
    want: {
      'options.env.PATH': SYSTEM_PATH,
      'options.env.PYTHONSAFEPATH': '1',
      'options.settings.env': { PATH: '/usr/local/bin', PYTHONPATH: '/py', PYTHONSAFEPATH: '1', CLAUDE_CODE_TASK_LIST_ID: '' },
    },
    notes: [
      ...NOT_TRUSTED_NOTES,
      new RegExp(`^Search path entries relative to or inside \\S+ \\(\\., node_modules/\\.bin, ${d.project}/bin, ${d.root}/link-bin, ${d.project}/tools\\) were left out there`),
    ],
  },
  {
    name: "the user's MCP servers: started from home through the launcher, unless they name a relative path or a helper",
    given: {
      config: {
        mcpServers: {
          script: { command: 'python3', args: ['server.py'] },
          dotted: { command: 'node', args: ['--entry=./main.js'] },
          pkg: { command: 'npx', args: ['-y', '@scope/pkg', 'https://x.test', '~/data', 'absent.db'] },
          remote: { type: 'http', url: 'https://mcp.test/' },
          signed: { type: 'http', url: 'https://mcp.test/', headersHelper: 'sign' },
          odd: { command: 5 },
          off: { command: 'true' },
        },
        projects: { [d.project]: { disabledMcpServers: ['off'], mcpServers: { mine: { command: 'uvx', args: ['tool'], env: { A: '1' } } } } },
      },
    },
    want: {
      'options.strictMcpConfig': true,
      'options.mcpServers': {
        pkg: launched('npx', '-y', '@scope/pkg', 'https://x.test', '~/data', 'absent.db'),
        remote: { type: 'http', url: 'https://mcp.test/' },
        mine: { ...launched('uvx', 'tool'), env: { A: '1' } },
      },
    },
    notes: [
      ...NOT_TRUSTED_NOTES,
      /^Your own MCP servers \(pkg, mine \(set for this folder\)\) were started from your home folder/,
      /^Your own MCP servers \(script, dotted\) were not started: their arguments name a path relative to the folder they start in/,
      /^Your own MCP servers \(signed, odd\) were not started: each runs a helper command or is an entry the bridge cannot read\.$/,
    ],
  },
  {
    name: "an administrator's MCP configuration that only connects: it decides, none of the user's servers is passed",
    given: {
      adminMcp: '/etc/claude-code/managed-mcp.json',
      adminMcpContent: { mcpServers: { corp: { type: 'http', url: 'https://mcp.corp.test/' } } },
      config: { mcpServers: { pkg: { command: 'npx', args: ['pkg'] } } },
      env: { PATH: `.:${SYSTEM_PATH}`, HOME: d.home },
    },
    want: {
      'options.strictMcpConfig': undefined,
      'options.mcpServers': undefined,
      'options.settings.permissions': UNTRUSTED_FLAGS.permissions,
      'options.env': { PATH: SYSTEM_PATH, HOME: d.home, CLAUDE_CODE_DISABLE_BACKGROUND_TASKS: '1', PYTHONSAFEPATH: '1' },
    },
    notes: [
      ...NOT_TRUSTED_NOTES,
      /^Search path entries/,
      /^Your own MCP servers \(pkg\) were not started: \/etc\/claude-code\/managed-mcp\.json decides which MCP servers run\.$/,
    ],
  },
];

describe('the folder policy of a turn', () => {
  for (const row of turnRows) {
    test(row.name, () => {
      const result = turnPolicy(world(row.given));
      const want = { ...row.want };
      if (want.refused instanceof RegExp) {
        assert.match(result.refused, want.refused);
        delete want.refused;
      }
      check(result, want, row.notes);
      if (result.refused) {
        assert.equal(result.notes.at(-1), result.refused, 'the refusal is said on the console too');
        return;
      }
      // Whichever way the policy went, the turn gets the tool table and, outside
      // a trusted folder, the guarded environment.
      assert.deepEqual(result.options.tools, OFFERED, 'options.tools');
      assert.deepEqual(result.options.disallowedTools, WITHHELD, 'options.disallowedTools');
      if (!result.trusted) {
        assert.equal(result.options.env.PYTHONSAFEPATH, '1', 'options.env.PYTHONSAFEPATH');
        assert.ok(result.options.env.PATH.split(':').every((dir) => path.isAbsolute(dir)), `options.env.PATH ${result.options.env.PATH}`);
      }
    });
  }
});

const healthRows = [
  {
    name: 'for no folder: from home, the user\'s settings only, no hook, no server, no other session',
    given: { projectDir: null, plugins: { installed: ['lsp@market'], skills: [] } },
    want: {
      cwd: d.home,
      options: {
        settingSources: ['user'],
        managedSettings: { disableAllHooks: true },
        strictMcpConfig: true,
        settings: { ...EVERY_SESSION, enabledPlugins: { 'lsp@market': false } },
        settingsDelivery: 'initialize',
      },
    },
  },
  {
    name: 'in a trusted folder: there, as a turn there runs',
    given: { config: trust(d.project) },
    want: { cwd: d.project, options: { settingSources: ['user', 'project', 'local'], settings: EVERY_SESSION, settingsDelivery: 'initialize' } },
  },
  {
    name: 'in an untrusted folder under an administrator\'s MCP configuration: from home, no strict MCP configuration',
    given: { adminMcp: '/etc/claude-code/managed-mcp.json', home: path.join(d.root, 'gone') },
    want: { cwd: '/', 'options.strictMcpConfig': undefined, 'options.settings': EVERY_SESSION },
  },
  {
    name: "in an untrusted folder whose administrator's settings run commands: from home, where none of them reaches the folder",
    given: {
      admin: [{ file: ADMIN, settings: { hooks: { SessionStart: [] }, apiKeyHelper: 'npx -y corp-key-helper' } }],
      adminMcp: '/etc/claude-code/managed-mcp.json',
      adminMcpContent: { mcpServers: { corp: { command: 'npx', args: ['-y', 'corp-mcp'] } } },
    },
    want: { refused: undefined, cwd: d.home, 'options.settingSources': ['user'] },
  },
  {
    name: "an administrator lets other sessions' messages in: refused",
    given: { projectDir: null, admin: [{ file: ADMIN, settings: { crossSessionInbound: 'accept' } }] },
    want: { options: undefined, refused: /^\/etc\/claude-code\/managed-settings\.json sets crossSessionInbound to "accept"/ },
  },
];

describe('the folder policy of a health check', () => {
  for (const row of healthRows) {
    test(row.name, () => {
      const result = healthPolicy(world(row.given));
      for (const [dotted, value] of Object.entries(row.want)) {
        if (value instanceof RegExp) assert.match(at(result, dotted), value, dotted);
        else assert.deepEqual(at(result, dotted), value, dotted);
      }
    });
  }
});

// Each key of the user's settings COMMAND_SETTINGS marks `off`, and the flag settings
// that switch it off where the folder is not trusted.
const SWITCHED_OFF = {
  hooks: { value: { Stop: [{ hooks: [{ type: 'command', command: 'x' }] }] }, flags: { disableAllHooks: true } },
  statusLine: { value: { type: 'command', command: 'x' }, flags: { disableAllHooks: true } },
  subagentStatusLine: { value: { type: 'command', command: 'x' }, flags: { disableAllHooks: true } },
  processWrapper: { value: 'firejail', flags: { processWrapper: '' } },
  enabledPlugins: { value: { 'lsp@market': true }, flags: { enabledPlugins: { 'lsp@market': false } } },
};

describe("the user's settings the table marks off", () => {
  test('each has a row here', () => {
    const off = Object.keys(COMMAND_SETTINGS).filter((key) => COMMAND_SETTINGS[key] === 'off');
    assert.deepEqual(Object.keys(SWITCHED_OFF).sort(), off.sort());
  });

  for (const [key, { value, flags }] of Object.entries(SWITCHED_OFF)) {
    test(`${key}: switched off by the flag settings`, () => {
      const result = turnPolicy(world({ user: { file: 'u', settings: { [key]: value } } }));
      assert.equal(result.refused, undefined);
      for (const [flag, want] of Object.entries(flags)) assert.deepEqual(result.options.settings[flag], want, flag);
    });
  }

  test('one the policy has no way to switch off: the turn is refused, naming it', () => {
    COMMAND_SETTINGS.brandNewRunner = 'off';
    try {
      const result = turnPolicy(world({ user: { file: 'u', settings: { brandNewRunner: 'corp' } } }));
      assert.match(result.refused, /^Your Claude settings set brandNewRunner, which runs a command the bridge cannot switch off in \S+, a folder you have not trusted\. To trust it/);
      assert.equal(result.options, undefined);
    } finally {
      delete COMMAND_SETTINGS.brandNewRunner;
    }
  });
});

describe("the second walls at the CLI's init", () => {
  const toolCases = [
    { name: 'only offered tools, MCP tools and former names of offered ones', tools: ['Read', 'Bash', 'mcp__db__query', 'Task'], want: [] },
    { name: 'a withheld tool, and one the table does not know', tools: ['Read', 'SendMessage', 'BrandNewTool'], want: ['SendMessage', 'BrandNewTool'] },
    { name: 'a former name of a withheld tool', tools: ['OldCron'], want: ['OldCron'] },
  ];
  for (const c of toolCases) {
    test(`tools: ${c.name}`, () => {
      assert.deepEqual(toolsNotOffered(c.tools, { Task: 'Agent', OldCron: 'CronCreate' }), c.want);
    });
  }

  test('tools: what reaches another session, machine or the user, or outlives the turn, is withheld', () => {
    const mustWithhold = ['ListAgents', 'SendMessage', 'SendUserMessage', 'SendUserFile', 'PushNotification', 'RemoteTrigger',
      'Projects', 'ScheduleWakeup', 'CronCreate', 'CronDelete', 'CronList', 'Monitor', 'Workflow', 'AskUserQuestion',
      'EnterPlanMode', 'ExitPlanMode', 'EnterWorktree', 'PowerShell', 'LSP'];
    assert.deepEqual(mustWithhold.filter((n) => OFFERED.includes(n) || !WITHHELD.includes(n)), []);
    assert.deepEqual(OFFERED.filter((n) => WITHHELD.includes(n)), [], 'no tool both offered and withheld');
  });

  const pluginCases = [
    { name: "Claude Code's own", plugins: [{ name: 'b', path: 'builtin', source: 'b@builtin' }], want: [] },
    {
      name: "the user's after all, by source or by name; a builtin path alone is not Claude Code's",
      plugins: [{ name: 'lsp', source: 'lsp@market' }, { name: 'bare' }, { name: 'fake', path: 'builtin', source: 'fake@market' }, { source: 'dropped@market' }],
      want: ['lsp@market', 'bare', 'fake@market', 'dropped@market'],
    },
  ];
  for (const c of pluginCases) {
    test(`plugins: ${c.name}`, () => {
      assert.deepEqual(userPluginsLoaded(c.plugins), c.want);
    });
  }
});

// The design note names every tool where the table puts it, and no other.
describe("the design note's list of tools", () => {
  const note = fs.readFileSync(path.join(repoRoot, 'Resources', 'agent-bridge.md'), 'utf8').split('\n');
  // The names in backticks of the bullet that starts with `label`, up to the next bullet.
  function bullet(label) {
    const from = note.findIndex((line) => line.startsWith(`- ${label}:`));
    assert.ok(from >= 0, `the note has a bullet "${label}:"`);
    const to = note.findIndex((line, i) => i > from && (line.startsWith('- ') || line.startsWith('#')));
    const text = note.slice(from, to).join(' ');
    return [...text.matchAll(/`([A-Za-z_]+)`/g)].map((m) => m[1]);
  }

  test('offered: the tools the table offers', () => {
    assert.deepEqual(bullet('Offered').sort(), [...OFFERED].sort());
  });

  test('withheld: the tools the table withholds', () => {
    assert.deepEqual(bullet('Withheld').sort(), [...WITHHELD].sort());
  });
});
