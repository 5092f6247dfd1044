// The PSNR in dB between two binary PPM (P6, 8-bit) images of the same size, for the image tests:
//
//   node tools/peers/psnr.mjs A.ppm B.ppm     # prints e.g. "38.512"
import fs from 'node:fs';

function readPpm(file) {
  const bytes = fs.readFileSync(file);
  const fields = [];
  let i = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(bytes[i]))) i++;
    if (bytes[i] === 0x23) {  // a comment runs to the end of its line
      while (bytes[i] !== 0x0a) i++;
      continue;
    }
    let field = '';
    while (!/\s/.test(String.fromCharCode(bytes[i]))) field += String.fromCharCode(bytes[i++]);
    fields.push(field);
  }
  if (fields[0] !== 'P6' || fields[3] !== '255') throw new Error(`${file}: not an 8-bit P6 image`);
  return { width: Number(fields[1]), height: Number(fields[2]), data: bytes.subarray(i + 1) };
}

const [a, b] = process.argv.slice(2).map(readPpm);
if (a.width !== b.width || a.height !== b.height) {
  console.error(`sizes differ: ${a.width}x${a.height} and ${b.width}x${b.height}`);
  process.exit(1);
}
let sum = 0;
const n = a.width * a.height * 3;
for (let k = 0; k < n; k++) {
  const d = a.data[k] - b.data[k];
  sum += d * d;
}
const mse = sum / n;
console.log(mse === 0 ? 'inf' : (10 * Math.log10((255 * 255) / mse)).toFixed(3));
