import { afterEach, describe, expect, it } from "vitest";
import { setTransportForTests } from "../../shared/channel";
import { installFakeChannel, rejectWith } from "../../testing/fakeChannel";
import { isModelKeyNotKept, MODEL_CONFIG_KEY, migrateAndLoadModelKey } from "./modelKey";

afterEach(() => {
  localStorage.clear();
  setTransportForTests(null);
});

const storedConfig = () => JSON.parse(localStorage.getItem(MODEL_CONFIG_KEY) ?? "null");

describe("model key migration", () => {
  it("moves a stored key to the keyring, then drops it from local storage", async () => {
    localStorage.setItem(MODEL_CONFIG_KEY, JSON.stringify({ provider: "openai", apiKey: " sk-old ", model: "gpt" }));
    let keyring: string | null = null;
    const fake = installFakeChannel({
      set_model_api_key: ({ apiKey }: Record<string, unknown>) => {
        keyring = apiKey as string;
        return null;
      },
      get_model_api_key: () => keyring,
    });
    expect(await migrateAndLoadModelKey()).toBe("sk-old");
    expect(fake.callsOf("set_model_api_key")).toEqual([{ apiKey: "sk-old" }]);
    expect(fake.log.indexOf("invoke:set_model_api_key")).toBeLessThan(fake.log.indexOf("invoke:get_model_api_key"));
    expect(storedConfig()).toEqual({ provider: "openai", model: "gpt" });
  });

  it("takes the key out of local storage when the keyring refuses it, keeps it for this run and says so", async () => {
    localStorage.setItem(MODEL_CONFIG_KEY, JSON.stringify({ provider: "anthropic", apiKey: "sk-keep" }));
    installFakeChannel({ set_model_api_key: rejectWith("The keyring is locked"), get_model_api_key: null });
    expect(isModelKeyNotKept()).toBe(false);
    expect(await migrateAndLoadModelKey()).toBe("sk-keep");
    expect(storedConfig()).toEqual({ provider: "anthropic" });
    expect(isModelKeyNotKept()).toBe(true);
  });

  it("reads the key from the keyring when local storage has none", async () => {
    localStorage.setItem(MODEL_CONFIG_KEY, JSON.stringify({ provider: "anthropic", apiKey: "" }));
    const fake = installFakeChannel({ get_model_api_key: "sk-ring" });
    expect(await migrateAndLoadModelKey()).toBe("sk-ring");
    expect(fake.callsOf("set_model_api_key")).toEqual([]);
    expect(storedConfig()).toEqual({ provider: "anthropic" });
  });

  it("answers no key when the core has neither command", async () => {
    installFakeChannel({});
    expect(await migrateAndLoadModelKey()).toBe("");
  });
});
