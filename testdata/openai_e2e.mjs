// Drives a running quillet-runner with the official OpenAI client, as a
// user's program would. Run by the runner's end-to-end tests:
//   node openai_e2e.mjs <section>   (completions | chat | load)
// with QUILLET_BASE_URL (http://host:port) and QUILLET_MODEL set. Prints one
// "ok <check>" line per passed check; any failure exits non-zero.
import OpenAI from 'openai';
import assert from 'node:assert/strict';

const base = process.env.QUILLET_BASE_URL;
const model = process.env.QUILLET_MODEL;
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 600_000 });

function ok(name) {
  console.log(`ok ${name}`);
}

// Runs `fn`, which must fail with the client's `cls`; returns the error.
async function refused(cls, fn) {
  try {
    await fn();
  } catch (e) {
    assert.ok(e instanceof cls, `expected ${cls.name}, got ${e?.constructor?.name}: ${e?.message}`);
    return e;
  }
  assert.fail(`expected ${cls.name}, the call succeeded`);
}

async function collectCompletion(params) {
  const stream = await client.completions.create({ ...params, stream: true });
  let text = '';
  let finish = null;
  let usage = null;
  const ids = new Set();
  for await (const chunk of stream) {
    ids.add(chunk.id);
    if (chunk.usage) usage = chunk.usage;
    for (const choice of chunk.choices) {
      text += choice.text;
      if (choice.finish_reason) finish = choice.finish_reason;
    }
  }
  assert.equal(ids.size, 1, 'one id per stream');
  return { text, finish, usage };
}

async function completions() {
  const params = { model, prompt: 'The quick brown fox', max_tokens: 24, seed: 11, temperature: 0.9 };
  const whole = await client.completions.create(params);
  assert.equal(whole.object, 'text_completion');
  assert.match(whole.id, /^cmpl-[0-9a-f]{32}$/);
  assert.equal(whole.choices.length, 1);
  const usage = whole.usage;
  assert.equal(usage.total_tokens, usage.prompt_tokens + usage.completion_tokens);
  ok('completions whole');

  const streamed = await collectCompletion({ ...params, stream_options: { include_usage: true } });
  assert.equal(streamed.text, whole.choices[0].text, 'same seed, same text');
  assert.equal(streamed.finish, whole.choices[0].finish_reason);
  assert.equal(streamed.usage.completion_tokens, usage.completion_tokens);
  ok('completions streamed equals whole');

  // A stop string taken from the middle of the seeded text.
  const text = whole.choices[0].text;
  const at = [...text].length > 6 ? text.indexOf([...text].slice(3, 5).join('')) : -1;
  if (at > 0) {
    const stop = [...text].slice(3, 5).join('');
    const cut = await client.completions.create({ ...params, stop: [stop] });
    assert.equal(cut.choices[0].text, text.slice(0, text.indexOf(stop)));
    assert.equal(cut.choices[0].finish_reason, 'stop');
    const cutStream = await collectCompletion({ ...params, stop });
    assert.equal(cutStream.finish, 'stop');
    assert.ok(cutStream.text.startsWith(cut.choices[0].text));
    ok('completions stop string');
  }

  const lp = await client.completions.create({ ...params, max_tokens: 6, logprobs: 3 });
  const logprobs = lp.choices[0].logprobs;
  assert.equal(logprobs.tokens.length, lp.usage.completion_tokens);
  assert.equal(logprobs.text_offset[0], [...params.prompt].length);
  for (const top of logprobs.top_logprobs) assert.ok(Object.keys(top).length >= 1);
  ok('completions logprobs');

  const e1 = await refused(OpenAI.BadRequestError, () => client.completions.create({ ...params, temperature: 3 }));
  assert.equal(e1.status, 400);
  assert.equal(e1.error.type, 'invalid_request_error');
  assert.equal(e1.message.includes('temperature must be between 0 and 2 (got 3)'), true, e1.message);
  const e2 = await refused(OpenAI.BadRequestError, () =>
    client.completions.create({ ...params, prompt: 'x'.repeat(400) }),
  );
  assert.equal(e2.code, 'context_length_exceeded');
  await refused(OpenAI.NotFoundError, () => client.completions.create({ ...params, model: `${model}:nope` }));
  ok('completions errors');
}


async function collectChat(params, onChunk) {
  const stream = await client.chat.completions.create({ ...params, stream: true });
  const choices = [];
  let usage = null;
  let first = null;
  for await (const chunk of stream) {
    if (first === null) first = Date.now();
    if (chunk.usage) usage = chunk.usage;
    for (const c of chunk.choices) {
      const acc = (choices[c.index] ??= { content: '', reasoning: '', calls: [], finish: null });
      if (c.delta.content) acc.content += c.delta.content;
      if (c.delta.reasoning_content) acc.reasoning += c.delta.reasoning_content;
      for (const call of c.delta.tool_calls ?? []) acc.calls.push(call);
      if (c.finish_reason) acc.finish = c.finish_reason;
      if (onChunk) onChunk(c);
    }
  }
  return { choices, usage, first };
}

const weather = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Weather of a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

async function chat() {
  const messages = [{ role: 'user', content: 'Say something.' }];
  const params = { model, messages, max_tokens: 24, seed: 5, temperature: 0.8 };
  const whole = await client.chat.completions.create(params);
  assert.equal(whole.object, 'chat.completion');
  assert.match(whole.id, /^chatcmpl-[0-9a-f]{32}$/);
  const msg = whole.choices[0].message;
  assert.equal(msg.role, 'assistant');
  const u = whole.usage;
  assert.equal(u.total_tokens, u.prompt_tokens + u.completion_tokens);
  ok('chat whole');

  const streamed = await collectChat({ ...params, stream_options: { include_usage: true } });
  assert.equal(streamed.choices.length, 1);
  assert.equal(streamed.choices[0].content, msg.content ?? '', 'same seed, same content');
  assert.equal(streamed.choices[0].reasoning, msg.reasoning_content ?? '');
  assert.equal(streamed.choices[0].finish, whole.choices[0].finish_reason);
  assert.equal(streamed.usage.completion_tokens, u.completion_tokens);
  ok('chat streamed equals whole');

  const two = await client.chat.completions.create({ ...params, n: 2 });
  assert.deepEqual(two.choices.map((c) => c.index), [0, 1]);
  const twoStreamed = await collectChat({ ...params, n: 2 });
  assert.equal(twoStreamed.choices.length, 2);
  for (let i = 0; i < 2; ++i) assert.equal(twoStreamed.choices[i].content, two.choices[i].message.content ?? '');
  ok('chat n=2');

  const lp = await client.chat.completions.create({ ...params, logprobs: true, top_logprobs: 2, max_tokens: 5 });
  const content = lp.choices[0].logprobs.content;
  assert.equal(content.length, lp.usage.completion_tokens);
  for (const entry of content) {
    assert.ok(Array.isArray(entry.bytes));
    assert.ok(entry.top_logprobs.length <= 2);
  }
  ok('chat logprobs');

  const text = msg.content ?? '';
  const cps = [...text];
  if (cps.length > 6) {
    const stop = cps.slice(3, 5).join('');
    const cut = await client.chat.completions.create({ ...params, stop: [stop] });
    assert.equal(cut.choices[0].message.content ?? '', text.slice(0, text.indexOf(stop)).trimEnd());
    assert.equal(cut.choices[0].finish_reason, 'stop');
    const cutStream = await collectChat({ ...params, stop: [stop] });
    assert.equal(cutStream.choices[0].finish, 'stop');
    assert.equal(cutStream.choices[0].content.includes(stop), false);
    ok('chat stop string');
  }

  const forced = await client.chat.completions.create({
    model,
    messages: [{ role: 'user', content: 'Weather in Paris?' }],
    tools: [weather],
    tool_choice: 'required',
    max_tokens: 200,
    seed: 3,
  });
  const fc = forced.choices[0];
  assert.equal(fc.finish_reason, 'tool_calls', JSON.stringify(fc));
  const call = fc.message.tool_calls[0];
  assert.equal(call.type, 'function');
  assert.match(call.id, /^call_[0-9a-f]{32}$/);
  assert.equal(call.function.name, 'get_weather');
  JSON.parse(call.function.arguments);
  ok('chat tool_choice required');

  const schema = {
    type: 'object',
    properties: { ok: { type: 'boolean' }, n: { type: 'integer' } },
    required: ['ok', 'n'],
    additionalProperties: false,
  };
  const shaped = await client.chat.completions.create({
    model,
    messages: [{ role: 'user', content: 'Answer in JSON.' }],
    response_format: { type: 'json_schema', json_schema: { name: 'answer', schema, strict: true } },
    // Random weights favour the white space the grammar allows anywhere;
    // the client steers away from it (ids are bytes in this tokenizer).
    logit_bias: { 9: -100, 10: -100, 13: -100, 32: -100 },
    max_tokens: 200,
    seed: 4,
  });
  const value = JSON.parse(shaped.choices[0].message.content);
  assert.deepEqual(Object.keys(value).sort(), ['n', 'ok']);
  assert.equal(typeof value.ok, 'boolean');
  assert.ok(Number.isInteger(value.n));
  ok('chat response_format json_schema');

  const e1 = await refused(OpenAI.BadRequestError, () => client.chat.completions.create({ ...params, temperature: -1 }));
  assert.equal(e1.error.type, 'invalid_request_error');
  const e2 = await refused(OpenAI.BadRequestError, () =>
    client.chat.completions.create({ ...params, messages: [{ role: 'user', content: 'y'.repeat(400) }] }),
  );
  assert.equal(e2.code, 'context_length_exceeded');
  await refused(OpenAI.NotFoundError, () => client.chat.completions.create({ ...params, model: `${model}:nope` }));
  await refused(OpenAI.BadRequestError, () =>
    client.chat.completions.create({ ...params, messages: [{ role: 'critic', content: 'x' }] }),
  );
  ok('chat errors');
}

async function engineStats() {
  const r = await fetch(`${base}/api/stats`);
  return (await r.json()).engine ?? {};
}

// A client that goes away mid-stream frees its slot.
async function disconnect() {
  const before = await engineStats();
  const budget = 200;
  const streams = [];
  for (let i = 0; i < 4; ++i) {
    streams.push(
      (async () => {
        const stream = await client.chat.completions.create({
          model,
          messages: [{ role: 'user', content: `go ${i}` }],
          max_tokens: budget,
          seed: 100 + i,
          temperature: 1,
          stream: true,
        });
        let n = 0;
        for await (const chunk of stream) {
          if (++n === 3) {
            stream.controller.abort();
            break;
          }
        }
      })(),
    );
  }
  await Promise.all(streams);
  let after = await engineStats();
  for (let i = 0; i < 300 && after.active_slots !== 0; ++i) {
    await new Promise((r) => setTimeout(r, 100));
    after = await engineStats();
  }
  assert.equal(after.active_slots, 0, 'slots freed');
  // Give the statistics thread a sample after the engine went idle.
  await new Promise((r) => setTimeout(r, 2500));
  after = await engineStats();
  assert.ok(after.tokens_total - (before.tokens_total ?? 0) < 4 * budget, 'aborted streams stopped early');
  const next = await client.chat.completions.create({ model, messages: [{ role: 'user', content: 'hi' }], max_tokens: 3 });
  assert.ok(next.choices[0].finish_reason);
  ok('chat disconnect frees the slot');
}

function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

// 32 concurrent streamed chats, repeated for QUILLET_LOAD_SECONDS (one
// round when unset); every stream must equal its seed's whole reply.
async function load() {
  const seconds = Number(process.env.QUILLET_LOAD_SECONDS ?? 0);
  const width = Number(process.env.QUILLET_LOAD_STREAMS ?? 32);
  const maxTokens = Number(process.env.QUILLET_LOAD_TOKENS ?? 32);
  const request = (seed) => ({
    model,
    messages: [{ role: 'user', content: `Request ${seed}: tell me a story.` }],
    max_tokens: maxTokens,
    seed,
    temperature: 0.9,
  });
  const expected = new Map();
  const ttft = [];
  let tokens = 0;
  let streamsDone = 0;
  let streamMs = 0;
  const started = Date.now();
  let round = 0;
  do {
    const seeds = Array.from({ length: width }, (_, i) => 1000 + ((round * width + i) % 64));
    for (const seed of seeds) {
      if (!expected.has(seed)) {
        const whole = await client.chat.completions.create(request(seed));
        expected.set(seed, whole.choices[0].message.content ?? '');
      }
    }
    const t0 = Date.now();
    const results = await Promise.all(
      seeds.map(async (seed) => {
        const sent = Date.now();
        const r = await collectChat({ ...request(seed), stream_options: { include_usage: true } });
        return { seed, r, ttft: r.first - sent };
      }),
    );
    for (const { seed, r, ttft: t } of results) {
      assert.equal(r.choices.length, 1);
      assert.equal(r.choices[0].content, expected.get(seed), `stream of seed ${seed} equals its whole reply`);
      assert.ok(r.choices[0].finish);
      tokens += r.usage.completion_tokens;
      ttft.push(t);
      ++streamsDone;
    }
    streamMs += Date.now() - t0;
    ++round;
  } while ((Date.now() - started) / 1000 < seconds);
  const elapsed = (Date.now() - started) / 1000;
  console.log(
    `figure streams=${streamsDone} rounds=${round} seconds=${elapsed.toFixed(1)} tokens=${tokens} ` +
      `stream_seconds=${(streamMs / 1000).toFixed(1)} tokens_per_s=${(tokens / (streamMs / 1000)).toFixed(1)} ttft_p50_ms=${percentile(ttft, 50)} ttft_p99_ms=${percentile(ttft, 99)}`,
  );
  ok('chat load');
}

const sections = { completions, chat, disconnect, load };
const wanted = process.argv.slice(2);
for (const name of wanted) {
  if (!sections[name]) throw new Error(`unknown section ${name}`);
  await sections[name]();
}
