// The pet's vocabulary, shared by the pet window and the room page: talents it learns as it grows,
// the shop's foods and outfits, and the relationship stages. The native side keeps no copy of the
// first three; the room page sends prices and gains from here.

export const talentTable = Object.freeze([
  { id: 'wave', name: '挥手', level: 1 },
  { id: 'spin', name: '转圈', level: 1 },
  { id: 'walk', name: '散步', level: 1 },
  { id: 'celebrate', name: '庆祝', level: 2 },
  { id: 'alert', name: '东张西望', level: 3 },
  { id: 'scratch', name: '挠痒', level: 4 },
  { id: 'thinking', name: '发呆思考', level: 5 },
  { id: 'cheek', name: '鼓腮', level: 6 },
  { id: 'peek', name: '躲猫猫', level: 8 },
  { id: 'yawn', name: '打哈欠', level: 10 },
].map(Object.freeze));

// mood and energy are gains on the 0–1 scales; bond is in bond points.
export const foodTable = Object.freeze([
  { id: 'pinecone', name: '松果', emoji: '🌰', price: 5, mood: 0.15, energy: 0.1, bond: 1 },
  { id: 'peanut', name: '花生', emoji: '🥜', price: 8, mood: 0.2, energy: 0.15, bond: 1.5 },
  { id: 'berry', name: '浆果', emoji: '🫐', price: 12, mood: 0.3, energy: 0.2, bond: 2 },
  { id: 'cake', name: '小蛋糕', emoji: '🍰', price: 20, mood: 0.4, energy: 0.3, bond: 3 },
].map(Object.freeze));

export const outfitTable = Object.freeze([
  { id: 'bow', name: '蝴蝶结', emoji: '🎀', price: 25 },
  { id: 'straw', name: '草帽', emoji: '👒', price: 30 },
  { id: 'glasses', name: '眼镜', emoji: '👓', price: 35 },
  { id: 'scarf', name: '围巾', emoji: '🧣', price: 40 },
  { id: 'santa', name: '圣诞帽', emoji: '🎅', price: 60 },
  { id: 'crown', name: '皇冠', emoji: '👑', price: 90 },
].map(Object.freeze));

export const stageTable = Object.freeze([
  { level: 6, name: '熟络' },
  { level: 16, name: '黏人' },
  { level: 31, name: '挚友' },
  { level: 51, name: '老友' },
].map(Object.freeze));

const byId = (table, id) => table.find((row) => row.id === id);

// A talent not in the table counts as unlocked from the start.
export function talentLevel(id) {
  return byId(talentTable, id)?.level ?? 1;
}

export function talentName(id) {
  return byId(talentTable, id)?.name ?? id;
}

export function outfitEmoji(id) {
  return byId(outfitTable, id)?.emoji ?? '';
}
