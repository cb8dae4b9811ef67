// The same seven runs through onnxruntime-node on the same tiny model: the sentence prepared as the
// engine prepares it (ASCII text, so the code points are the characters), duration, text
// encoding, five denoising steps and the vocoder. Usage: node peer.js <ort module> <model> <n>.
const ort = require(process.argv[2]);
const fs = require('fs');
const path = require('path');
const model = process.argv[3];
const n = Number(process.argv[4]);
const prepared = '<en>The writer hears the chapter read back, one sentence at a time.</en>';

(async () => {
  const onnx = (name) => ort.InferenceSession.create(path.join(model, 'onnx', name), {intraOpNumThreads: 4});
  const [dp, te, ve, voc] = await Promise.all(
      ['duration_predictor.onnx', 'text_encoder.onnx', 'vector_estimator.onnx', 'vocoder.onnx'].map(onnx));
  const cfg = JSON.parse(fs.readFileSync(path.join(model, 'onnx/tts.json')));
  const indexer = JSON.parse(fs.readFileSync(path.join(model, 'onnx/unicode_indexer.json')));
  const once = async () => {
    const style = JSON.parse(fs.readFileSync(path.join(model, 'voice_styles/F1.json')));
    const tensor = (c) => new ort.Tensor('float32', Float32Array.from(c.data.flat(2)), c.dims);
    const ids = BigInt64Array.from([...prepared].map((ch) => BigInt(indexer[ch.codePointAt(0)] ?? -1)));
    const T = ids.length;
    const textIds = new ort.Tensor('int64', ids, [1, T]);
    const textMask = new ort.Tensor('float32', new Float32Array(T).fill(1), [1, 1, T]);
    const styleDp = tensor(style.style_dp), styleTtl = tensor(style.style_ttl);
    const d = (await dp.run({text_ids: textIds, style_dp: styleDp, text_mask: textMask})).duration.data[0];
    const emb = (await te.run({text_ids: textIds, style_ttl: styleTtl, text_mask: textMask})).text_emb;
    const wavLen = Math.floor(Math.fround(cfg.ae.sample_rate * d));
    const chunk = cfg.ae.base_chunk_size * cfg.ttl.chunk_compress_factor;
    const L = Math.max(1, Math.ceil(wavLen / chunk)), C = cfg.ttl.latent_dim * cfg.ttl.chunk_compress_factor;
    let latent = new Float32Array(C * L).map(() => Math.random());
    const latentMask = new ort.Tensor('float32', new Float32Array(L).fill(1), [1, 1, L]);
    const total = new ort.Tensor('float32', Float32Array.from([5]), [1]);
    for (let k = 0; k < 5; k++) {
      const out = await ve.run({noisy_latent: new ort.Tensor('float32', latent, [1, C, L]), text_emb: emb,
                                style_ttl: styleTtl, latent_mask: latentMask, text_mask: textMask,
                                current_step: new ort.Tensor('float32', Float32Array.from([k]), [1]), total_step: total});
      latent = Float32Array.from(out.denoised_latent.data);
    }
    const wav = (await voc.run({latent: new ort.Tensor('float32', latent, [1, C, L])})).wav_tts.data;
    return Math.min(wav.length, wavLen);
  };
  await once();
  const start = process.hrtime.bigint();
  let samples = 0;
  for (let i = 0; i < n; i++) samples += await once();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  console.log((ms / n).toFixed(4), samples);
})();
