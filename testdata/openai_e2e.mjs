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

const sections = { completions };
const wanted = process.argv.slice(2);
for (const name of wanted) {
  if (!sections[name]) throw new Error(`unknown section ${name}`);
  await sections[name]();
}
