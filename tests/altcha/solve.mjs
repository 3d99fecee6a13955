// altcha-lib's own solver and verifier, for the cross-checks:
//   node solve.mjs solve            challenge JSON on stdin -> payload (base64)
//   node solve.mjs create SECRET [ALGORITHM COST [EXPIRES]]  -> a challenge altcha-lib makes
//   node solve.mjs verify SECRET    payload on stdin -> "true" or "false"
import { webcrypto } from 'node:crypto';

// altcha-lib calls the global crypto, which Node 18 (Debian 12's) lacks; it
// is imported once that is there.
globalThis.crypto ??= webcrypto;
const { createChallenge, solveChallenge, verifySolution } = await import('altcha-lib');
const { deriveKey: pbkdf2 } = await import('altcha-lib/algorithms/pbkdf2');
const { deriveKey: sha } = await import('altcha-lib/algorithms/sha');

const input = async () => {
  let text = '';
  for await (const chunk of process.stdin) text += chunk;
  return text.trim();
};
const derive = (algorithm) => (algorithm.startsWith('PBKDF2/') ? pbkdf2 : sha);
const [command, secret, algorithm = 'PBKDF2/SHA-256', cost = '5000', expires] = process.argv.slice(2);

if (command === 'solve') {
  const challenge = JSON.parse(await input());
  const start = performance.now();
  const solution = await solveChallenge({ challenge, deriveKey: derive(challenge.parameters.algorithm) });
  process.stderr.write(`solved in ${Math.round(performance.now() - start)} ms, counter ${solution.counter}\n`);
  process.stdout.write(Buffer.from(JSON.stringify({ challenge, solution })).toString('base64'));
} else if (command === 'create') {
  const options = { algorithm, cost: Number(cost), deriveKey: derive(algorithm), hmacSignatureSecret: secret };
  if (expires !== 'none') options.expiresAt = Math.floor(Date.now() / 1000) + Number(expires || 600);
  if (algorithm.startsWith('PBKDF2/')) options.counter = 20;
  process.stdout.write(JSON.stringify(await createChallenge(options)));
} else if (command === 'verify') {
  const payload = JSON.parse(Buffer.from(await input(), 'base64').toString());
  const result = await verifySolution({ challenge: payload.challenge, solution: payload.solution,
    deriveKey: derive(payload.challenge.parameters.algorithm), hmacSignatureSecret: secret });
  process.stdout.write(String(result.verified));
} else {
  process.stderr.write('usage: solve.mjs solve | create SECRET [ALGORITHM COST [EXPIRES]] | verify SECRET\n');
  process.exit(2);
}
