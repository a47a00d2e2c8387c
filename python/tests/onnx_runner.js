// Runs ONNX models in ONNX Runtime (onnxruntime-node) for test_onnx_export.py.
//   node onnx_runner.js MODULE_FOLDER JOBS.json
// JOBS.json is a list of {"model", "input", "rows", "columns", "output"}:
// each model runs once on the float64 input `x` read from the raw
// little-endian file `input` (rows x columns), and its output `y` goes to
// the file `output` the same way, so that every bit crosses unchanged.
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require(path.resolve(process.argv[2], 'onnxruntime-node'));

async function run(job) {
  const bytes = fs.readFileSync(job.input);
  const x = new Float64Array(bytes.buffer, bytes.byteOffset, bytes.length / 8);
  const session = await ort.InferenceSession.create(job.model);
  const results = await session.run({x: new ort.Tensor('float64', Float64Array.from(x), [job.rows, job.columns])});
  const y = results.y;
  if (y.type !== 'float64') throw new Error(`${job.model}: y is ${y.type}`);
  fs.writeFileSync(job.output, Buffer.from(y.data.buffer, y.data.byteOffset, y.data.byteLength));
}

(async () => {
  const jobs = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
  for (const job of jobs) await run(job);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
