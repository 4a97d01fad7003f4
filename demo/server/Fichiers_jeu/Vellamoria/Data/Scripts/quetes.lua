-- SPDX-License-Identifier: GPL-3.0-or-later
-- Quêtes de Port-Aubier.
quetes = {
  { id = 101, titre = "L'épée du passeur", donneur = "Maître Ondrel", recompense = { or_ = 40, xp = 350 } },
  { id = 102, titre = "Mèches enchantées", donneur = "Fora la foraine", recompense = { or_ = 15, xp = 120 } },
  { id = 103, titre = "Ce qui dort sous la crypte", donneur = "Sœur Maëlle", recompense = { or_ = 90, xp = 800 } },
}

function quete_terminee(joueur, id)
  return joueur.journal[id] == "rendue"
end
