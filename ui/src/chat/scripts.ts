// Which writing systems the letters of a word belong to, from the engine's own Unicode data
// (`\p{Script=…}` and `\p{Script_Extensions=…}`), to tell a word that mixes scripts (a Cyrillic о
// among Latin letters) the way mixed-script detection does: characters of every script (digits,
// punctuation) and combining marks count for none, a character used by several scripts counts for
// each, and Han counts with Hiragana and Katakana as Japanese and with Hangul as Korean.

// Every script of Unicode by its long name; one the engine does not know yet is left out.
const NAMES = [
  'Adlam', 'Ahom', 'Anatolian_Hieroglyphs', 'Arabic', 'Armenian', 'Avestan', 'Balinese', 'Bamum', 'Bassa_Vah', 'Batak', 'Bengali',
  'Bhaiksuki', 'Bopomofo', 'Brahmi', 'Braille', 'Buginese', 'Buhid', 'Canadian_Aboriginal', 'Carian', 'Caucasian_Albanian', 'Chakma',
  'Cham', 'Cherokee', 'Chorasmian', 'Coptic', 'Cuneiform', 'Cypriot', 'Cypro_Minoan', 'Cyrillic', 'Deseret', 'Devanagari',
  'Dives_Akuru', 'Dogra', 'Duployan', 'Egyptian_Hieroglyphs', 'Elbasan', 'Elymaic', 'Ethiopic', 'Garay', 'Georgian', 'Glagolitic',
  'Gothic', 'Grantha', 'Greek', 'Gujarati', 'Gunjala_Gondi', 'Gurmukhi', 'Gurung_Khema', 'Han', 'Hangul', 'Hanifi_Rohingya',
  'Hanunoo', 'Hatran', 'Hebrew', 'Hiragana', 'Imperial_Aramaic', 'Inscriptional_Pahlavi', 'Inscriptional_Parthian', 'Javanese',
  'Kaithi', 'Kannada', 'Katakana', 'Kawi', 'Kayah_Li', 'Kharoshthi', 'Khitan_Small_Script', 'Khmer', 'Khojki', 'Khudawadi',
  'Kirat_Rai', 'Lao', 'Latin', 'Lepcha', 'Limbu', 'Linear_A', 'Linear_B', 'Lisu', 'Lycian', 'Lydian', 'Mahajani', 'Makasar',
  'Malayalam', 'Mandaic', 'Manichaean', 'Marchen', 'Masaram_Gondi', 'Medefaidrin', 'Meetei_Mayek', 'Mende_Kikakui',
  'Meroitic_Cursive', 'Meroitic_Hieroglyphs', 'Miao', 'Modi', 'Mongolian', 'Mro', 'Multani', 'Myanmar', 'Nabataean', 'Nag_Mundari',
  'Nandinagari', 'New_Tai_Lue', 'Newa', 'Nko', 'Nushu', 'Nyiakeng_Puachue_Hmong', 'Ogham', 'Ol_Chiki', 'Ol_Onal', 'Old_Hungarian',
  'Old_Italic', 'Old_North_Arabian', 'Old_Permic', 'Old_Persian', 'Old_Sogdian', 'Old_South_Arabian', 'Old_Turkic', 'Old_Uyghur',
  'Oriya', 'Osage', 'Osmanya', 'Pahawh_Hmong', 'Palmyrene', 'Pau_Cin_Hau', 'Phags_Pa', 'Phoenician', 'Psalter_Pahlavi', 'Rejang',
  'Runic', 'Samaritan', 'Saurashtra', 'Sharada', 'Shavian', 'Siddham', 'SignWriting', 'Sinhala', 'Sogdian', 'Sora_Sompeng',
  'Soyombo', 'Sundanese', 'Sunuwar', 'Syloti_Nagri', 'Syriac', 'Tagalog', 'Tagbanwa', 'Tai_Le', 'Tai_Tham', 'Tai_Viet', 'Takri',
  'Tamil', 'Tangsa', 'Tangut', 'Telugu', 'Thaana', 'Thai', 'Tibetan', 'Tifinagh', 'Tirhuta', 'Todhri', 'Toto', 'Tulu_Tigalari',
  'Ugaritic', 'Vai', 'Vithkuqi', 'Wancho', 'Warang_Citi', 'Yezidi', 'Yi', 'Zanabazar_Square',
];

interface Known {
  name: string;
  script: RegExp;
  extensions: RegExp;
}

let known: Known[] | null = null;
function scripts(): Known[] {
  if (known) return known;
  known = [];
  for (const name of NAMES) {
    try {
      known.push({ name, script: new RegExp(`\\p{Script=${name}}`, 'u'), extensions: new RegExp(`\\p{Script_Extensions=${name}}`, 'u') });
    } catch {
      // A script newer than this engine's Unicode data has no letters here either.
    }
  }
  return known;
}

// Writing systems that are one for this purpose.
const JOINED: Record<string, string[]> = { Han: ['Japanese', 'Korean', 'Han_Bopomofo'], Hiragana: ['Japanese'], Katakana: ['Japanese'], Hangul: ['Korean'], Bopomofo: ['Han_Bopomofo'] };

interface Letter {
  // The script the letter is of, and every one it is used in (with the joined ones).
  script: string;
  sets: Set<string>;
}

const seen = new Map<number, Letter | null>();
const LATIN: Letter = { script: 'Latin', sets: new Set(['Latin']) };
const LETTER = /\p{L}/u;

function letterOf(cp: number): Letter | null {
  if ((cp >= 0x41 && cp <= 0x5a) || (cp >= 0x61 && cp <= 0x7a)) return LATIN;
  const had = seen.get(cp);
  if (had !== undefined) return had;
  const ch = String.fromCodePoint(cp);
  let made: Letter | null = null;
  if (LETTER.test(ch)) {
    const sets = new Set<string>();
    let script = '';
    for (const k of scripts()) {
      if (!script && k.script.test(ch)) script = k.name;
      if (k.extensions.test(ch)) {
        sets.add(k.name);
        for (const j of JOINED[k.name] ?? []) sets.add(j);
      }
    }
    // Letters of every script (Common) or of none the engine names count for none.
    if (script && sets.size) made = { script, sets };
  }
  seen.set(cp, made);
  return made;
}

// Words holding no letter of another script than `script`.
const only = new Map<string, RegExp>();
function onlyOf(script: string): RegExp {
  let re = only.get(script);
  if (!re) only.set(script, (re = new RegExp(`^[\\p{Script=${script}}\\P{L}]*$`, 'u')));
  return re;
}

export interface MixedScripts {
  // The scripts the word's letters are of, the most used first.
  scripts: string[];
  // UTF-16 ranges [from, to) of the letters not of the most used script.
  odd: Array<[number, number]>;
}

// Whether a word mixes scripts, and which of its letters stand out; null when it does not.
export function mixedScripts(word: string): MixedScripts | null {
  // Plain ASCII is one script, and so is a word whose letters are all of its first letter's script.
  if (!/[^\x00-\x7f]/.test(word)) return null;
  const first = word.match(LETTER);
  const own = first ? letterOf(first[0].codePointAt(0) ?? 0) : null;
  if (own && onlyOf(own.script).test(word)) return null;
  const letters: Array<{ at: number; len: number; l: Letter }> = [];
  // The scripts every letter so far is used in; null before the first letter.
  let common: string[] | null = null;
  for (let i = 0; i < word.length; ) {
    const cp = word.codePointAt(i) ?? 0;
    const len = cp > 0xffff ? 2 : 1;
    const l = letterOf(cp);
    if (l) {
      letters.push({ at: i, len, l });
      common = common === null ? [...l.sets] : common.filter((s) => l.sets.has(s));
    }
    i += len;
  }
  if (common === null || common.length > 0) return null;
  const counts = new Map<string, number>();
  for (const { l } of letters) counts.set(l.script, (counts.get(l.script) ?? 0) + 1);
  const order = [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([s]) => s);
  const main = order[0];
  const odd: Array<[number, number]> = [];
  for (const { at, len, l } of letters) {
    if (l.script === main || l.sets.has(main)) continue;
    const last = odd[odd.length - 1];
    if (last && last[1] === at) last[1] = at + len;
    else odd.push([at, at + len]);
  }
  return { scripts: order.map((s) => s.replace(/_/g, ' ')), odd };
}
