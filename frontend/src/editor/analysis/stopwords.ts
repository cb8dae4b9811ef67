// Words too common to count as repetitions or rhymes, per language, compared in lower case.

const EN =
  'a.an.the.and.but.or.nor.for.yet.so.in.on.at.to.for.of.by.with.from.into.about.over.under.between.through.during.before.after.above.below.up.down.out.off.as.than.if.then.else.is.are.was.were.be.been.being.am.do.does.did.have.has.had.will.would.could.should.may.might.must.shall.can.i.you.he.she.it.we.they.me.him.her.us.them.my.your.his.its.our.their.mine.yours.hers.ours.theirs.this.that.these.those.which.who.whom.whose.what.not.no.very.just.also.more.most.much.many.some.any.all.each.every.both.either.neither.other.another.there.here.where.when.how.why.such.own.same.however.although.because.since.while'
const ES =
  'un.una.unos.unas.el.la.los.las.lo.y.e.ni.o.u.pero.sino.aunque.porque.pues.si.cuando.como.donde.que.quien.quienes.cuyo.cuya.en.de.a.con.por.para.sin.sobre.entre.hacia.desde.hasta.ante.bajo.contra.durante.mediante.según.ser.estar.es.son.era.fueron.sea.sido.siendo.haber.he.ha.han.había.hubo.haya.habido.yo.tú.él.ella.nosotros.vosotros.ellos.ellas.usted.ustedes.me.te.se.nos.os.le.les.lo.la.mi.tu.su.nuestro.vuestro.mis.tus.sus.nuestros.vuestros.este.esta.estos.estas.ese.esa.esos.esas.aquel.aquella.aquellos.aquellas.eso.esto.aquello.no.sí.también.tampoco.muy.más.menos.mucho.poco.todo.cada.cualquier.algún.ningún.otro.misma.mismo.aquí.ahí.allí.allá.acá.dónde.cuándo.cómo.por qué.tal.tanto.cuanto.algo.nada.alguien.nadie'
// Intensifiers and plain adjectives that repeat harmlessly, added when repetition looks past them.
const EN_EXTRA =
  'really.quite.rather.pretty.fairly.literally.basically.actually.certainly.definitely.absolutely.completely.totally.entirely.simply.clearly.obviously.apparently.nearly.almost.already.still.always.never.often.usually.sometimes.especially.particularly.generally.typically.good.great.big.small.new.old.own.free.full.true.real.high.low.long.short.right.wrong'
const ES_EXTRA =
  'realmente.bastante.completamente.totalmente.absolutamente.claramente.obviamente.especialmente.particularmente.generalmente.normalmente.siempre.nunca.casi.ya.todavía.aún.ciertamente.definitivamente.simplemente.naturalmente.exactamente.finalmente.además.bueno.grande.pequeño.nuevo.viejo.propio.libre.alto.bajo.largo.corto.verdadero.real.correcto'

const split = (list: string) => list.split('.')

/** Lists apply in Spanish for "es", in English for anything else. */
export type ListLanguage = 'en' | 'es'
export const listLanguage = (lang: string): ListLanguage => (lang === 'es' ? 'es' : 'en')

/**
 * The stopwords of `lang`: the built-in list, the writer's own words and, when `extra`, the
 * intensifiers and plain adjectives. Everything in lower case.
 */
export function stopwordSet(lang: string, writerWords: readonly unknown[], extra: boolean): Set<string> {
  const es = listLanguage(lang) === 'es'
  const words = [...split(es ? ES : EN), ...(extra ? split(es ? ES_EXTRA : EN_EXTRA) : [])]
  for (const w of writerWords) if (typeof w === 'string' && w.trim() !== '') words.push(w.trim())
  return new Set(words.map((w) => w.toLowerCase()))
}
