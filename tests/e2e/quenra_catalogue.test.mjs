// What a real MCP client sees of the quenra server: identity, instructions and the tool list
// for several configurations.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

// name: [title, readOnlyHint, destructiveHint, idempotentHint, openWorldHint, group]; undefined = not written
const CATALOGUE = {
  docs_find_library: ['Find docs library', true, undefined, undefined, true, 'core'],
  docs_query: ['Query documentation', true, undefined, undefined, true, 'core'],
  python_execute: ['Run Python', undefined, true, undefined, true, 'core'],
  read_document: ['Read document', true, undefined, undefined, true, 'core'],
  shell_execute: ['Run shell command', undefined, true, undefined, true, 'agent'],
  list_dir: ['List directory', true, undefined, undefined, false, 'agent'],
  read_files: ['Read files', true, undefined, undefined, false, 'agent'],
  grep_files: ['Grep files', true, undefined, undefined, false, 'agent'],
  glob_files: ['Glob files', true, undefined, undefined, false, 'agent'],
  write_files: ['Write files', undefined, true, undefined, false, 'agent'],
  edit_files: ['Edit files', undefined, true, undefined, false, 'agent'],
  database_list_connections: ['List database connections', true, undefined, undefined, false, 'database'],
  database_execute: ['Execute SQL', undefined, true, undefined, true, 'database'],
  database_schema: ['Inspect database schema', true, undefined, undefined, true, 'database'],
  ssh_list_connections: ['List SSH connections', true, undefined, undefined, false, 'ssh'],
  ssh_execute: ['Run SSH command', undefined, true, undefined, true, 'ssh'],
  sftp_transfer: ['Transfer files over SFTP', undefined, true, undefined, true, 'ssh'],
  redis_list_connections: ['List Redis connections', true, undefined, undefined, false, 'redis'],
  redis_execute: ['Run Redis command', undefined, true, undefined, true, 'redis'],
  web_search: ['Search the web', true, undefined, undefined, true, 'web'],
  web_extract: ['Extract web pages', true, undefined, undefined, true, 'web'],
  web_crawl: ['Crawl website', true, undefined, undefined, true, 'web'],
  web_sitemap: ['Discover site URLs', true, undefined, undefined, true, 'web'],
  web_research: ['Research the web', true, undefined, undefined, true, 'research'],
  advisor_start: ['Start advisor consultation', undefined, false, undefined, true, 'advisor'],
  advisor_continue: ['Continue advisor consultation', undefined, false, undefined, true, 'advisor'],
  advisor_list_sessions: ['List advisor sessions', true, undefined, undefined, false, 'advisor'],
  advisor_end: ['End advisor consultation', undefined, true, true, false, 'advisor'],
};

const CONFIGURATIONS = [
  { name: 'empty configuration', config: {}, groups: ['core'] },
  { name: '--agent flag', config: {}, args: ['--agent'], groups: ['core', 'agent'] },
  { name: 'agent_tools in the file', config: { agent_tools: true }, groups: ['core', 'agent'] },
  { name: 'QUENRA_AGENT_TOOLS=0 overrides the file', config: { agent_tools: true }, env: { QUENRA_AGENT_TOOLS: '0' }, groups: ['core'] },
  {
    name: 'agent tools with an SSH server',
    config: { ssh_servers: [{ name: 'box', host: '127.0.0.1', user: 'me', password: 'pw' }] },
    args: ['--agent'],
    groups: ['core', 'agent', 'ssh'],
  },
  { name: 'a SQLite database', config: { databases: [{ name: 'local', kind: 'sqlite', database: ':memory:' }] }, groups: ['core', 'database'] },
  { name: 'a web search key without research', config: { web_search_api_key: 'k' }, groups: ['core', 'web'] },
];

for (const c of CONFIGURATIONS) {
  test(`tool list: ${c.name}`, async () => {
    const home = makeHome(c.config);
    const { client, transport } = await connectClient({ args: c.args ?? [], env: serverEnv(home, c.env) });
    try {
      assert.deepEqual(client.getServerVersion().name, 'quenra-mcp');
      assert.deepEqual(client.getServerVersion().title, 'Quenra MCP');
      const { tools } = await client.listTools();
      const names = tools.map((t) => t.name);
      assert.deepEqual(names, [...names].sort(), 'listed by name');
      for (const tool of tools) {
        const row = CATALOGUE[tool.name];
        assert.ok(row, `${tool.name} is in the catalogue`);
        const [title, ro, de, id, ow, group] = row;
        assert.ok(c.groups.includes(group), `${tool.name} belongs to an enabled group`);
        assert.equal(tool.title, title);
        const a = tool.annotations ?? {};
        assert.equal(a.readOnlyHint, ro, `${tool.name} readOnlyHint`);
        assert.equal(a.destructiveHint, de, `${tool.name} destructiveHint`);
        assert.equal(a.idempotentHint, id, `${tool.name} idempotentHint`);
        assert.equal(a.openWorldHint, ow, `${tool.name} openWorldHint`);
        assert.equal(tool.inputSchema.type, 'object');
        assert.equal(tool.inputSchema.additionalProperties, false, `${tool.name} rejects unknown properties`);
        assert.ok(tool.description.length > 0);
      }
      const instructions = client.getInstructions();
      assert.ok(instructions.startsWith('Quenra MCP exposes '));
      assert.equal(instructions.includes('local filesystem access and shell execution'), c.groups.includes('agent'));
      assert.equal(instructions.includes('configured database access'), c.groups.includes('database'));
    } finally {
      await client.close();
      home.cleanup();
    }
  });
}

test('unknown arguments never reach a handler', async () => {
  const home = makeHome({ databases: [{ name: 'local', kind: 'sqlite', database: ':memory:' }] });
  const { client } = await connectClient({ args: ['--agent'], env: serverEnv(home) });
  try {
    const { tools } = await client.listTools();
    for (const tool of tools) {
      const r = await client.callTool({ name: tool.name, arguments: { no_such_argument: 1 } });
      assert.equal(r.isError, true, tool.name);
      assert.ok(r.content[0].text.startsWith('validating "arguments": '), r.content[0].text);
    }
  } finally {
    await client.close();
    home.cleanup();
  }
});
