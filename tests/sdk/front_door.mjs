// Talks to the development engine's front door with the official OpenAI Node
// SDK, called the way its documentation shows (default options throughout),
// and prints what the SDK handed back as one line:
//
//   SDK-REPORT {"sdkVersion": ..., "models": [...], ...}
//
// The end-to-end test (tests/e2e/tools_test.cpp) compares that with what the
// model simulator answers when asked directly. Any call the SDK fails ends
// the script with status 1 and the error on standard error.
//
//   node tests/sdk/front_door.mjs <base-url> <chat-model> <embedding-model>
//
// <base-url> is the front door's address with "/v1", e.g.
// http://127.0.0.1:8081/v1.

import OpenAI from 'openai';
import { VERSION } from 'openai/version';

const [baseURL, chatModel, embeddingModel] = process.argv.slice(2);
if (!baseURL || !chatModel || !embeddingModel) {
  console.error('usage: node front_door.mjs <base-url> <chat-model> <embedding-model>');
  process.exit(2);
}

// The front door asks for no key, but the SDK refuses to start without one.
// No retries: a failure shows at once instead of being retried away.
const client = new OpenAI({ baseURL, apiKey: 'front-door-needs-none', maxRetries: 0, timeout: 30000 });
const messages = [{ role: 'user', content: 'Tell me about the harbour.' }];
const report = { sdkVersion: VERSION };

// Every model in the list, then each of them retrieved by its id (an id with
// a slash is sent percent-encoded), then one no node serves.
const page = await client.models.list();
report.models = page.data;
report.retrieved = [];
for (const model of page.data) report.retrieved.push(await client.models.retrieve(model.id));
try {
  await client.models.retrieve('no-such-model');
  report.missing = { thrown: false };
} catch (err) {
  report.missing = {
    thrown: true,
    notFoundError: err instanceof OpenAI.NotFoundError,
    status: err.status,
    type: err.type,
    code: err.code,
    param: err.param,
  };
}

const chat = await client.chat.completions.create({ model: chatModel, messages, max_tokens: 10 });
report.chat = {
  content: chat.choices[0].message.content,
  finishReason: chat.choices[0].finish_reason,
  usage: chat.usage,
};

// Streamed, asking for the token counts at the end.
const stream = await client.chat.completions.create({
  model: chatModel,
  messages,
  max_tokens: 10,
  stream: true,
  stream_options: { include_usage: true },
});
report.stream = { pieces: [], finishReason: null, usage: null, chunks: 0, usageChunks: 0, nullUsage: 0, afterUsage: 0 };
for await (const chunk of stream) {
  const s = report.stream;
  s.chunks++;
  if (s.usageChunks > 0) s.afterUsage++;
  if (chunk.choices.length === 0) {
    s.usageChunks++;
    s.usage = chunk.usage;
    continue;
  }
  if (chunk.usage === null) s.nullUsage++;
  const choice = chunk.choices[0];
  if (choice.delta?.content) s.pieces.push(choice.delta.content);
  if (choice.finish_reason) s.finishReason = choice.finish_reason;
}

const completion = await client.completions.create({ model: chatModel, prompt: 'Once upon a time', max_tokens: 8 });
report.completion = { text: completion.choices[0].text, usage: completion.usage };

// The SDK's default asks for Base64 and decodes it; "float" asks for numbers.
const embedded = await client.embeddings.create({ model: embeddingModel, input: 'the quiet sea' });
const floats = await client.embeddings.create({
  model: embeddingModel,
  input: 'the quiet sea',
  encoding_format: 'float',
});
report.embedding = {
  count: embedded.data.length,
  vector: Array.from(embedded.data[0].embedding),
  floatVector: Array.from(floats.data[0].embedding),
};

console.log('SDK-REPORT ' + JSON.stringify(report));
