// Verifies deliveries as a receiver does, with the Standard Webhooks library
// and Svix's: reads [{secrets, headers, body}] on standard input, writes
// [{standardwebhooks, svix}] (true when one of the secrets verifies it, as a
// receiver that rotates its secret tries the new one and the old one).
import { Webhook as Standard } from "standardwebhooks";
import { Webhook as Svix } from "svix";

const verifies = (Library, secrets, headers, body) =>
  secrets.some((secret) => {
    try {
      new Library(secret).verify(body, headers);
      return true;
    } catch {
      return false;
    }
  });

let input = "";
for await (const chunk of process.stdin) input += chunk;
const results = JSON.parse(input).map(({ secrets, headers, body }) => ({
  standardwebhooks: verifies(Standard, secrets, headers, body),
  svix: verifies(Svix, secrets, headers, body),
}));
process.stdout.write(JSON.stringify(results));
