// A display name folded to the letters its address is written in: accents
// dropped, the Latin letters that do not decompose spelled out, Greek and
// Cyrillic transliterated. Names are spelled in addresses more than one way
// ("Müller" as "muller" or "mueller", "Дмитрий" as "dmitrii" or "dmitry"),
// so a name folds to a plain spelling and a spelled-out one.

const LETTERS: Record<string, [string, string]> = {
  // Latin letters without a decomposition.
  ø: ["o", "oe"], đ: ["d", "d"], ð: ["d", "d"], ł: ["l", "l"], ß: ["ss", "ss"], æ: ["ae", "ae"], œ: ["oe", "oe"],
  þ: ["th", "th"], ı: ["i", "i"], ħ: ["h", "h"], ŀ: ["l", "l"], ŧ: ["t", "t"], ŋ: ["ng", "ng"],
  // Spelled out in the second spelling only; the first drops the mark.
  ä: ["a", "ae"], ö: ["o", "oe"], ü: ["u", "ue"], å: ["a", "aa"],
  // Greek.
  α: ["a", "a"], β: ["v", "b"], γ: ["g", "g"], δ: ["d", "d"], ε: ["e", "e"], ζ: ["z", "z"], η: ["i", "e"],
  θ: ["th", "th"], ι: ["i", "i"], κ: ["k", "k"], λ: ["l", "l"], μ: ["m", "m"], ν: ["n", "n"], ξ: ["x", "ks"],
  ο: ["o", "o"], π: ["p", "p"], ρ: ["r", "r"], σ: ["s", "s"], ς: ["s", "s"], τ: ["t", "t"], υ: ["y", "u"],
  φ: ["f", "ph"], χ: ["ch", "h"], ψ: ["ps", "ps"], ω: ["o", "o"],
  // Cyrillic (Russian, Ukrainian, Belarusian, Serbian, Bulgarian letters).
  а: ["a", "a"], б: ["b", "b"], в: ["v", "v"], г: ["g", "g"], д: ["d", "d"], е: ["e", "e"], ё: ["e", "yo"],
  ж: ["zh", "zh"], з: ["z", "z"], и: ["i", "i"], й: ["i", "y"], к: ["k", "k"], л: ["l", "l"], м: ["m", "m"],
  н: ["n", "n"], о: ["o", "o"], п: ["p", "p"], р: ["r", "r"], с: ["s", "s"], т: ["t", "t"], у: ["u", "u"],
  ф: ["f", "f"], х: ["kh", "h"], ц: ["ts", "c"], ч: ["ch", "ch"], ш: ["sh", "sh"], щ: ["shch", "sch"],
  ъ: ["", ""], ы: ["y", "y"], ь: ["", ""], э: ["e", "e"], ю: ["yu", "iu"], я: ["ya", "ia"], і: ["i", "i"],
  ї: ["yi", "i"], є: ["ye", "ie"], ґ: ["g", "g"], ў: ["u", "w"], ђ: ["dj", "d"], ј: ["j", "j"], љ: ["lj", "l"],
  њ: ["nj", "n"], ћ: ["c", "c"], џ: ["dz", "d"],
};

// "ий" and "ый" at a word's end are written "y" as often as "ii".
const ENDINGS = /[иы]й(?=$|[^\p{L}])/gu;

function foldOnce(text: string, second: boolean): string {
  let out = "";
  const lower = second ? text.toLowerCase().replace(ENDINGS, "y") : text.toLowerCase();
  // Letters of the table first: NFKD would take "ü" and "й" apart.
  for (const ch of lower) {
    const mapped = LETTERS[ch];
    if (mapped) out += mapped[second ? 1 : 0];
    else out += ch.normalize("NFKD").replace(/\p{M}/gu, "");
  }
  // A decomposed letter may still be in the table (a Greek accent dropped).
  return out.replace(/[^\x00-\x7f]/g, (ch) => LETTERS[ch]?.[second ? 1 : 0] ?? ch);
}

// The spellings of a name in lower-case Latin letters: one or two.
export function nameSpellings(text: string): string[] {
  const first = foldOnce(text, false);
  const second = foldOnce(text, true);
  return first === second ? [first] : [first, second];
}
